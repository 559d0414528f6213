// The POSIX store on a real file system: folders made 0700 with their parents, files
// written whole and 0600 through a temporary file that never stays behind, an existing file
// kept or replaced as asked, and failures with their reasons.
#include "platform/posix/personality_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

class PersonalityStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/radprog-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }
  static std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::int16_t save(const fs::path& path, const std::string& bytes, bool replace,
                    const char** reason) {
    return posix_detail::save_file(path.c_str(),
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size(), replace ? 1 : 0, reason);
  }

  fs::path dir_;
};

TEST_F(PersonalityStoreTest, FolderIsMadeWithItsParentsEachPrivate) {
  const fs::path folder = dir_ / "state" / "radprog" / "personalities";
  fs::create_directories(dir_ / "state");
  fs::permissions(dir_ / "state", fs::perms(0755));
  const char* reason = "";
  ASSERT_EQ(posix_detail::make_folder(folder.c_str(), &reason), STORE_OK) << reason;
  EXPECT_EQ(mode_of(dir_ / "state"), 0755u) << "a folder that was there is taken as it is";
  EXPECT_EQ(mode_of(dir_ / "state" / "radprog"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // Made again: nothing changes.
  EXPECT_EQ(posix_detail::make_folder((folder.string() + "/").c_str(), &reason), STORE_OK);
}

TEST_F(PersonalityStoreTest, FileInTheWayOfAFolderIsAFailureWithItsReason) {
  std::ofstream(dir_ / "file") << "x";
  const char* reason = "";
  EXPECT_EQ(posix_detail::make_folder((dir_ / "file" / "below").c_str(), &reason), STORE_FAILED);
  EXPECT_NE(std::string(reason).find("Not a directory"), std::string::npos) << reason;
}

TEST_F(PersonalityStoreTest, FileIsWrittenWholePrivateAndWithoutATemporaryLeft) {
  const std::string bytes(6144, '\xA5');
  const char* reason = "";
  ASSERT_EQ(save(dir_ / "p.bin", bytes, false, &reason), STORE_OK) << reason;
  EXPECT_EQ(contents_of(dir_ / "p.bin"), bytes);
  EXPECT_EQ(mode_of(dir_ / "p.bin"), 0600u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"p.bin"});
}

TEST_F(PersonalityStoreTest, ExistingFileIsKeptOrReplacedAsAsked) {
  std::ofstream(dir_ / "p.bin") << "old";
  const char* reason = "";
  EXPECT_EQ(save(dir_ / "p.bin", "new", false, &reason), STORE_EXISTS);
  EXPECT_EQ(contents_of(dir_ / "p.bin"), "old");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"p.bin"});
  ASSERT_EQ(save(dir_ / "p.bin", "new", true, &reason), STORE_OK) << reason;
  EXPECT_EQ(contents_of(dir_ / "p.bin"), "new");
  EXPECT_EQ(mode_of(dir_ / "p.bin"), 0600u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"p.bin"});
}

TEST_F(PersonalityStoreTest, MissingFolderIsAFailureWithItsReason) {
  const char* reason = "";
  EXPECT_EQ(save(dir_ / "absent" / "p.bin", "x", true, &reason), STORE_FAILED);
  EXPECT_NE(std::string(reason).find("No such file or directory"), std::string::npos) << reason;
  EXPECT_TRUE(names_in(dir_).empty());
}

}  // namespace
