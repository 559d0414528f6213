// The configuration files on POSIX: the user's file under $XDG_CONFIG_HOME or ~/.config,
// a file read whole, and what is there but must not be read (a folder, a FIFO, which would
// hold the start, a file too large) refused with its reason.
#include "platform/posix/settings_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/settings.h"

namespace {

namespace fs = std::filesystem;

// Runs each test against a scratch folder of its own and puts the environment back afterwards. The
// tests set HOME and XDG_CONFIG_HOME for the whole process, so SetUp notes their values and
// TearDown restores them; files are read through one helper with a small fixed buffer, which sets
// the size limit the tests probe.
class SettingsFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/radprog-settings-XXXXXX";
    folder_ = mkdtemp(pattern);
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      // A variable that is not set gets no entry, which keeps it distinct from one set to nothing.
      if (const char* value = getenv(name)) saved_[name] = value;
    }
  }
  void TearDown() override {
    fs::remove_all(folder_);
    // Both are cleared first, so a variable without an entry in saved_ ends unset instead of
    // keeping a test's value.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  std::int16_t read(const std::string& path, std::string* text, const char** reason) {
    char buffer[64];
    std::size_t length = 99;
    std::int16_t result = read_settings_file(path.c_str(), buffer, sizeof buffer, &length, reason);
    // The buffer is uninitialised, so its bytes are taken only after a successful read; any other
    // result empties the text.
    text->assign(buffer, result == SETTINGS_FILE_READ ? length : 0);
    return result;
  }
  std::string folder_;
  std::map<std::string, std::string> saved_;
};

TEST_F(SettingsFilesTest, TheUsersFileIsUnderXdgConfigHomeElseDotConfig) {
  EXPECT_STREQ(settings_path_of(SETTINGS_SYSTEM_FILE), "/etc/radprog.conf");
  setenv("HOME", "/home/me", 1);
  setenv("XDG_CONFIG_HOME", "/home/me/conf", 1);
  EXPECT_STREQ(settings_path_of(SETTINGS_USER_FILE), "/home/me/conf/radprog/radprog.conf");
  setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // a relative one is passed over
  EXPECT_STREQ(settings_path_of(SETTINGS_USER_FILE), "/home/me/.config/radprog/radprog.conf");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_STREQ(settings_path_of(SETTINGS_USER_FILE), "/home/me/.config/radprog/radprog.conf");
  unsetenv("HOME");
  EXPECT_STREQ(settings_path_of(SETTINGS_USER_FILE), "");
}

TEST_F(SettingsFilesTest, ReadsAFileWholeAndRefusesWhatIsNoFileToRead) {
  std::string text;
  const char* reason = "";
  const std::string file = folder_ + "/radprog.conf";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(file) << "RADPROG_COM1=/dev/ttyUSB0\n";
  ASSERT_EQ(read(file, &text, &reason), SETTINGS_FILE_READ);
  EXPECT_EQ(text, "RADPROG_COM1=/dev/ttyUSB0\n");

  EXPECT_EQ(read(folder_ + "/none.conf", &text, &reason), SETTINGS_FILE_MISSING);
  EXPECT_EQ(read(file + "/below", &text, &reason), SETTINGS_FILE_MISSING);  // ENOTDIR

  EXPECT_EQ(read(folder_, &text, &reason), SETTINGS_FILE_FAILED);
  EXPECT_STREQ(reason, "not a regular file");
  const std::string fifo = folder_ + "/fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer; here that would hang the test.
  EXPECT_EQ(read(fifo, &text, &reason), SETTINGS_FILE_FAILED);  // at once, no writer needed
  EXPECT_STREQ(reason, "not a regular file");

  std::ofstream(folder_ + "/large.conf") << std::string(64, '#');  // exactly the room: read
  EXPECT_EQ(read(folder_ + "/large.conf", &text, &reason), SETTINGS_FILE_READ);
  // Opening truncates the file, so it holds 65 bytes, one more than the buffer, not 64 + 65.
  std::ofstream(folder_ + "/large.conf") << std::string(65, '#');
  EXPECT_EQ(read(folder_ + "/large.conf", &text, &reason), SETTINGS_FILE_FAILED);
  EXPECT_STREQ(reason, "larger than 64 bytes");
}

}  // namespace
