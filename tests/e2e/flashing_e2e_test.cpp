// Whole runs of the built radprog against radiosim: what a user sees on the console (a pipe
// and a terminal), the exit code and what the radio holds afterwards; a restored EEPROM, a
// cancel by a keystroke, a bad file and a custom rate.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/hex_text.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using test_support::Child;
using test_support::Clock;
using test_support::Pipe;
using test_support::read_bytes;
using test_support::read_text;
using test_support::read_until;
using test_support::write_bytes;

TEST_F(EndToEnd, WholeRunWithAnUnchangedEepromProgramsTheFile) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX), 0);
  EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                          comparing() + "The eeprom was not corrupted\n" + kClosing);
  const fs::path copy = expect_only_the_copy_noted();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_)) << "the radio's flash differs from the file";
  EXPECT_TRUE(read_bytes(copy) == read_bytes(dir_ / "eeprom.bin"));
  EXPECT_EQ(count_lines_with(log_, "firmware: G9"), 1);
}

// On a terminal each progress line overwrites the last, so radprog may leave out those the
// screen would only show for an instant: what the terminal gets is the pipe's transcript
// with some progress lines missing, never one out of order, and always the last address.
TEST_F(EndToEnd, TerminalConsoleGetsTheSameTextWithFewerProgressLines) {
  std::string console_path;
  const int master = test_support::open_pty(O_NONBLOCK, &console_path);
  ASSERT_GE(master, 0);
  const int console = open(console_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(console, 0);
  termios modes{};
  ASSERT_EQ(tcgetattr(console, &modes), 0);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as radprog writes them
  ASSERT_EQ(tcsetattr(console, TCSANOW, &modes), 0);

  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, {}, "", console);
  close(null_fd);
  close(console);
  // The pty's master reads end with EIO once radprog, the last holder of the slave, ends.
  read_until(master, &console_, seconds(50), [](const std::string&) { return false; });
  const int status = radprog_.wait(seconds(5));
  close(master);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string head = up_to_erase() + "Programming part...\nAddress :\n";
  const std::string tail =
      programmed() + awake() + comparing() + "The eeprom was not corrupted\n" + kClosing;
  ASSERT_TRUE(console_.rfind(head, 0) == 0) << console_;
  ASSERT_TRUE(ends_with(console_, tail)) << console_;
  ASSERT_GE(console_.size(), head.size() + tail.size());
  const std::string shown =
      console_.substr(head.size(), console_.size() - head.size() - tail.size());

  std::vector<std::string> expected;
  for (const hex_image::Record& record : sample_records_) {
    char line[16];
    std::snprintf(line, sizeof line, "\t%04X\r", record.address);
    expected.push_back(line);
  }
  std::size_t at = 0;
  std::size_t next = 0;  // the first expected line not yet matched
  int lines = 0;
  std::string last;
  while (at < shown.size()) {
    const std::string line = shown.substr(at, 6);
    while (next < expected.size() && expected[next] != line) ++next;
    ASSERT_LT(next, expected.size())
        << "not a progress line in file order at " << at << ": " << shown;
    last = expected[next++];
    at += line.size();
    ++lines;
  }
  EXPECT_EQ(last, expected.back()) << "the last address must always be written";
  EXPECT_LT(lines, static_cast<int>(expected.size())) << shown;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_));
}

TEST_F(EndToEnd, EepromCorruptedDuringFlashingIsRestored) {
  std::string eeprom(kPersonality6k, '\0');
  for (std::size_t i = 0; i < eeprom.size(); ++i) {
    eeprom[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  }
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  ASSERT_NO_FATAL_FAILURE(
      start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string(), "--corrupt", "10"}));
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX), 0);
  // Both checks find the difference; the first restore puts the saved copy back.
  EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                          comparing() + awake() + comparing() + "The eeprom was corrupted\n" +
                          restoring() + comparing() + "The eeprom has been restored\n" + kClosing);
  const fs::path copy = expect_only_the_copy_noted();
  EXPECT_TRUE(read_bytes(copy) == std::vector<std::uint8_t>(eeprom.begin(), eeprom.end()));
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(read_bytes(dir_ / "eeprom.bin") ==
              std::vector<std::uint8_t>(eeprom.begin(), eeprom.end()))
      << "the radio's EEPROM differs from the original";
  EXPECT_EQ(count_lines_with(log_, "bytes corrupted"), 1);
  EXPECT_EQ(count_lines_with(log_, "firmware: restore started"), 1);
  EXPECT_TRUE(flash() == image(sample_records_));
}

TEST_F(EndToEnd, KeystrokeWhileTheLoaderErasesCancelsAndRestoresTheTerminal) {
  std::string keyboard_path;
  const int terminal = test_support::open_pty(0, &keyboard_path);
  ASSERT_GE(terminal, 0);
  const int keyboard = open(keyboard_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(keyboard, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(keyboard, &before), 0);

  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--slow-erase", "5"}));
  const fs::path trace_path = dir_ / "trace.txt";
  start_radprog(RADPROG_SAMPLE_HEX, keyboard, {}, {"RADPROG_TRACE=" + trace_path.string()});
  const std::string erasing = "Erasing flash part...\n";
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(40), [&](const std::string& t) {
    return t.find(erasing) != std::string::npos;
  }));
  ASSERT_NE(console_.find(erasing), std::string::npos) << console_;
  // The console line comes just before the command goes out: the key waits for the radio
  // to have it, or the cancel would discard the unsent command instead.
  ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: erase", seconds(20)));
  ASSERT_EQ(write(terminal, "k", 1), 1);
  EXPECT_EQ(finish_radprog(), 0);
  EXPECT_EQ(console_, up_to_erase() + "Programming cancelled.\n" + kBeware + kClosing);

  termios after{};
  ASSERT_EQ(tcgetattr(keyboard, &after), 0);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(0, std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc));
  EXPECT_EQ(cfgetispeed(&before), cfgetispeed(&after));
  EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
  close(keyboard);
  close(terminal);

  const std::vector<fs::path> files = copy_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "radprog.err")),
            "radprog: the personality is saved in " + files[0].string() +
                "\nradprog: the radio needs flashing first: its flash is erased or partly "
                "programmed, so it cannot take the personality until it runs a firmware again\n"
                "radprog: to restore it: RADPROG_COM1='" +
                slave_path_ + "' radprog-personality restore '" + files[0].string() +
                "' -1 /9600\n");
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "loader: erase"), 1);
  EXPECT_EQ(count_lines_with(log_, "loader: record"), 0);
  // The keystroke is traced as it was taken, while Vpp was on.
  const std::string trace = read_text(trace_path);
  EXPECT_EQ(count_lines_with(trace, "  KEY 6B |k|"), 1) << trace;
  EXPECT_LT(trace.find("DTR off -> Vpp on"), trace.find("  KEY 6B |k|"));
}

TEST_F(EndToEnd, BadChecksumEndsTheProgramBeforeThePortIsOpened) {
  // The sample with the checksum of its third record spoilt. The file is checked whole
  // right after its open, so radprog ends with exit code 2 and never opens the line: no
  // radiosim is needed, and the port named is a path that does not exist.
  std::string hex = read_text(RADPROG_SAMPLE_HEX);
  std::size_t line = 0;
  for (int i = 0; i < 3; ++i) line = hex.find(':', line + (i > 0));
  const std::size_t checksum = hex.find('\r', line) - 2;
  hex[checksum] = hex[checksum] == '0' ? '1' : '0';
  write_bytes(dir_ / "bad.hex", hex);

  slave_path_ = (dir_ / "no-such-port").string();
  EXPECT_EQ(run_radprog(dir_ / "bad.hex"), 2);
  EXPECT_EQ(console_, test_support::kBanner + "\n\n\bERROR : File contains bad checksum\n");
  expect_no_error_output();
}

TEST_F(EndToEnd, PacedLineAtACustomRate) {
  // 28800 bit/s is no standard termios rate: the line must carry it as a custom one, and
  // radiosim must pace its replies by it.
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--paced"}));
  const auto start = Clock::now();
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX, {"/28800"}), 0);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(console_, up_to_erase("Radio baud rate changed to 28800 baud.\n") +
                          programming(sample_records_) + programmed() + awake() + comparing() +
                          "The eeprom was not corrupted\n" + kClosing);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "radiosim: line in use at 28800 bit/s"), 1) << log_;
  // Three personality transfers of 6144 bytes at 2880 bytes a second take 6.4 s on top of
  // the program's fixed waits (at least 14.5 s).
  EXPECT_GT(elapsed, 14.5 + 6.4);
  EXPECT_TRUE(flash() == image(sample_records_));
}

}  // namespace
}  // namespace e2e
