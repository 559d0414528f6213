// The POSIX platform's process-wide behaviour, each case a fresh child program
// (posix_platform_child): the keyboard on standard input, a device that vanishes, signals,
// the exit that puts the terminal and the port back, and the console on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "tests/posix/line_probe.h"
#include "tests/posix/posix_test_support.h"

namespace {

// The slave's settings that a close or exit leaves: as before the open, HUPCL cleared.
LineProbe without_hupcl(LineProbe probe) {
  probe.cflag &= ~static_cast<std::uint32_t>(HUPCL);
  return probe;
}

// A terminal for the child's standard input: a pseudo-terminal's slave, as a login shell
// would leave it.
struct TerminalInput {
  TerminalInput() {
    slave = open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    before = probe_line(terminal.master());
  }
  ~TerminalInput() { close(slave); }
  PseudoTerminal terminal;
  int slave = -1;
  LineProbe before;
};

TEST(KeyboardTest, APipeGivesOneKeystrokePerByteThenItsEndAndNoSpinning) {
  int input[2];
  ASSERT_EQ(0, pipe2(input, O_CLOEXEC));
  ASSERT_EQ(5, write(input[1], "ab\x1b[A", 5));
  close(input[1]);
  PseudoTerminal line;
  Child child({"pipe-keyboard", line.slave_path()}, input[0]);
  close(input[0]);
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result));
  EXPECT_EQ("", result.output);
}

TEST(KeyboardTest, ATerminalGivesEscapeSequencesAsOneKeystrokeAndGetsItsSettingsBack) {
  TerminalInput input;
  PseudoTerminal line;
  LineProbe line_before = probe_line(line.master());
  Child child({"terminal-keyboard", line.slave_path(), std::to_string(input.before.oflag)},
              input.slave);
  ASSERT_TRUE(child.wait_for_signal());
  input.terminal.write("\x1b[Ax\x03\x1bOP");
  ChildResult result = child.finish();
  EXPECT_EQ(7, exit_code(result));
  EXPECT_EQ("", result.output);
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
  EXPECT_EQ(without_hupcl(line_before), probe_line(line.master()));
}

TEST(VanishedDeviceTest, IsReportedOnceAndEndsTheRunThroughItsOwnPath) {
  PseudoTerminal line;
  Child child({"vanish", line.slave_path()});
  ASSERT_TRUE(child.wait_for_signal());
  line.close_master();
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result));
  EXPECT_EQ("\nERROR : serial device " + line.slave_path() + " lost: Input/output error\n",
            result.output);
}

TEST(SignalTest, OneIsAPersistentKeystrokeASecondEndsAtOnceWithSettingsBack) {
  TerminalInput input;
  PseudoTerminal line;
  LineProbe line_before = probe_line(line.master());
  Child child({"signals", line.slave_path()}, input.slave);
  ASSERT_TRUE(child.wait_for_signal());
  kill(child.pid(), SIGTERM);
  ASSERT_TRUE(child.wait_for_signal());
  kill(child.pid(), SIGTERM);
  ChildResult result = child.finish();
  EXPECT_EQ(128 + SIGTERM, exit_code(result));
  EXPECT_EQ("", result.output);
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
  EXPECT_EQ(without_hupcl(line_before), probe_line(line.master()));
}

TEST(SignalTest, BeforeAnyOpenASignalHasItsDefaultEffect) {
  Child child({"signal-before-open"});
  ChildResult result = child.finish();
  ASSERT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(SIGTERM, WTERMSIG(result.status));
}

TEST(ConsoleTest, AClosedStandardOutputDoesNotEndARunThatHoldsThePort) {
  PseudoTerminal line;
  Child child({"closed-stdout", line.slave_path()});
  EXPECT_EQ(5, exit_code(child.finish()));
}

TEST(ConsoleTest, WritesEverythingThroughAFullNonBlockingPipe) {
  int output[2];
  ASSERT_EQ(0, pipe2(output, O_NONBLOCK | O_CLOEXEC));
  fcntl(output[0], F_SETPIPE_SZ, 4096);
  std::string text;
  for (int i = 0; i < 200000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  std::string arrived;
  std::thread reader([&] {
    auto start = std::chrono::steady_clock::now();
    while (arrived.size() < text.size() && elapsed_ms(start) < 5000) {
      char chunk[1024];
      ssize_t got = read(output[0], chunk, sizeof chunk);
      if (got > 0) arrived.append(chunk, static_cast<std::size_t>(got));
      usleep(100);
    }
  });
  install_posix_platform();
  int saved = dup(STDOUT_FILENO);
  dup2(output[1], STDOUT_FILENO);
  console_write(text.data(), text.size());
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(output[0]);
  close(output[1]);
  EXPECT_EQ(text, arrived);
}

}  // namespace
