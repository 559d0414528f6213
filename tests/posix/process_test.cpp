// The POSIX platform's process-wide behaviour, each case a fresh child program
// (posix_platform_child): the keyboard on standard input, a device that vanishes, signals,
// the exit that puts the terminal and the port back, and the console on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
    // O_NOCTTY keeps the test process from taking this slave as its own controlling terminal. The
    // descriptor stays open in the test while the child runs, so the terminal keeps a slave side
    // even after the child has exited.
    slave = open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Taken before a child exists, this is the state the tests compare with at the end. The
    // `terminal` member is built before this body runs, so its master is already usable.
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
  // The five bytes wait in the pipe's buffer. Closing the only write end now means the child reads
  // 'a', 'b', escape, '[' and 'A' and then end of file; left open, the pipe would never end.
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
  // The input may be sent only after the child reports ready: a terminal still in its usual line
  // mode would treat the 0x03 byte as its interrupt character instead of passing it on.
  ASSERT_TRUE(child.wait_for_signal());
  // Mixes single bytes, escape sequences of three to five bytes and UTF-8 characters of two, three
  // and four bytes, all in one write, so the child has to find the boundaries itself.
  input.terminal.write(
      "\x1b[Ax\x03\x1bOP\xc3\xa9\xe2\x82\xac\x1b[3~\x1b[5~\x1b[15~\xf0\x9f\x98\x80");
  ChildResult result = child.finish();
  EXPECT_EQ(7, exit_code(result));
  EXPECT_EQ("", result.output);
  // Probed after finish(), when the child is gone: what the master shows now is what its exit left
  // behind. The keyboard's terminal must match fully, while the serial line may differ in HUPCL.
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
  EXPECT_EQ(without_hupcl(line_before), probe_line(line.master()));
}

// A character whose bytes come in separate reads is one keystroke: "€" as its lead byte,
// then the rest with "y" and a lead byte, then a 4-byte character's lead after a byte that
// does not follow that lead, then its last byte with "w".
TEST(KeyboardTest, ACharacterSplitAcrossReadsIsOneKeystroke) {
  TerminalInput input;
  PseudoTerminal line;
  Child child({"terminal-split-character", line.slave_path()}, input.slave);
  for (const char* piece : {"\xe2", "\x82\xacy\xc3", "z\xf0\x9f\x98", "\x80w"}) {
    ASSERT_TRUE(child.wait_for_signal()) << "the child did not take the piece before";
    input.terminal.write(piece);
  }
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.output;
  EXPECT_EQ("", result.output);
}

TEST(KeyboardTest, StandardInputThatFailsToReadGivesNoKeystrokeAndNoSpinning) {
  const int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  PseudoTerminal line;
  Child child({"failing-keyboard", line.slave_path()}, folder);
  close(folder);
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.output;
  EXPECT_EQ("", result.output);
}

TEST(VanishedDeviceTest, IsReportedOnceAndEndsTheRunThroughItsOwnPath) {
  PseudoTerminal line;
  Child child({"vanish", line.slave_path()});
  ASSERT_TRUE(child.wait_for_signal());
  // Closing the master hangs up the slave the child holds open, so its reads and writes fail with
  // EIO, the "Input/output error" expected below.
  line.close_master();
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result));
  EXPECT_EQ("", result.output);
  // The device cannot be opened again (its master is gone, and with it the name): the user
  // is told what to do.
  EXPECT_EQ("radprog: serial device " + line.slave_path() +
                " lost (Input/output error): ending the run\n"
                "radprog: Vpp may still be on: " +
                line.slave_path() +
                " could not be opened again to set RTS and DTR on (No such file or directory); "
                "unplug the adapter, or power-cycle the radio\n",
            result.error);
}

TEST(VanishedDeviceTest, ALineHungUpIsOpenedAgainWithHupclClearedForTheRescue) {
  PseudoTerminal line;
  Child child({"hung-up-line", line.slave_path()});
  ASSERT_TRUE(child.wait_for_signal());
  const int port = open(line.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(port, 0);
  // Hangs up the line while the test keeps the master open. Unlike a closed master, this leaves
  // the device's name in place, so it can be opened again and the message about Vpp must not
  // appear.
  const int hung_up = ioctl(port, TIOCVHANGUP);
  // Saved before close(), which may change errno.
  const int error = errno;
  close(port);
  // Without the privilege the case cannot be set up, so it is skipped. The child is still waiting
  // then; its destructor kills and reaps it.
  if (hung_up != 0 && error == EPERM) GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
  ASSERT_EQ(0, hung_up) << std::strerror(error);
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ("radprog: serial device " + line.slave_path() +
                " lost (Input/output error): ending the run\n",
            result.error);
}

// ---- The guardian ----

// A device that can vanish and come back: a pseudo-terminal behind a symbolic link that the
// test points at a new one, as a by-id link follows an adapter plugged in again to its new
// name.
class ReturningDevice {
 public:
  ReturningDevice() {
    char folder[] = "/tmp/radprog-returning-XXXXXX";
    if (mkdtemp(folder) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    folder_ = folder;
    link_ = folder_ + "/port";
    point_at(first_.slave_path());
  }
  ~ReturningDevice() {
    unlink(link_.c_str());
    unlink((folder_ + "/trace.txt").c_str());
    rmdir(folder_.c_str());
  }
  // Points the link at `target` in one step.
  void point_at(const std::string& target) {
    const std::string fresh = link_ + ".new";
    EXPECT_EQ(0, symlink(target.c_str(), fresh.c_str()));
    EXPECT_EQ(0, rename(fresh.c_str(), link_.c_str()));
  }
  // Unplugs the first device: the link first leads nowhere, then the device goes, so that
  // its name, free again, is never reached through the link if another pseudo-terminal
  // takes it meanwhile.
  void unplug() {
    point_at(folder_ + "/nothing");
    first_.close_master();
  }
  const std::string& link() const { return link_; }
  std::string trace() const { return folder_ + "/trace.txt"; }

 private:
  PseudoTerminal first_;
  std::string folder_;
  std::string link_;
};

std::string read_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char chunk[4096];
  for (ssize_t got; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (fd >= 0) close(fd);
  return text;
}

// The device is lost and radprog's own new open finds nothing: the trace says that the
// shutdown's lines were not set, and the guardian, given the word that the device is lost,
// opens its name again until it leads to a device, then sets RTS and DTR on.
TEST(GuardianReopenTest, ADeviceLostByTheRunIsSetOnWhenItComesBackUnderItsName) {
  ReturningDevice device;
  setenv("RADPROG_TRACE", device.trace().c_str(), 1);
  Child child({"lost-and-back", device.link()});
  unsetenv("RADPROG_TRACE");
  ASSERT_TRUE(child.wait_for_signal());
  const pid_t radprog = child.pid();
  device.unplug();
  ASSERT_TRUE(child.wait_for_error(" could not be opened again to set RTS and DTR on"));
  PseudoTerminal back;
  device.point_at(back.slave_path());
  EXPECT_TRUE(child.wait_for_error("(Vpp off)\n"));
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result));
  EXPECT_EQ("radprog: serial device " + device.link() +
                " lost (Input/output error): ending the run\n"
                "radprog: Vpp may still be on: " +
                device.link() +
                " could not be opened again to set RTS and DTR on (No such file or directory); "
                "unplug the adapter, or power-cycle the radio\n"
                "radprog: radprog (process " +
                std::to_string(radprog) + ") lost " + device.link() +
                ": its guardian set RTS and DTR on (Vpp off)\n",
            result.error);
  const std::string trace = read_file(device.trace());
  const std::size_t lost = trace.find("ERROR COM1 " + device.link() + " lost");
  ASSERT_NE(std::string::npos, lost) << trace;
  const std::string after = trace.substr(lost);
  EXPECT_NE(std::string::npos, after.find("ERROR COM1 RTS on not set: the device is lost\n"));
  EXPECT_NE(std::string::npos, after.find("ERROR COM1 DTR on not set: the device is lost\n"));
  EXPECT_EQ(std::string::npos, after.find("-> Vpp off")) << after;
}

// radprog killed while its device is hung up (stopped first, so that it cannot notice): the
// guardian's descriptor is dead, and it opens the device's name until it is back. A
// pseudo-terminal hung up answers EIO; a fresh one refuses the modem lines, which counts as
// done, as for any device without them.
TEST(GuardianReopenTest, AKillWhileTheDeviceIsHungUpIsMendedWhenItComesBack) {
  ReturningDevice device;
  Child child({"hold-open", device.link()});
  ASSERT_TRUE(child.wait_for_signal());
  const pid_t radprog = child.pid();
  ASSERT_EQ(0, kill(radprog, SIGSTOP));
  device.unplug();
  ASSERT_EQ(0, kill(radprog, SIGKILL));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it finds no device first
  PseudoTerminal back;
  device.point_at(back.slave_path());
  EXPECT_TRUE(child.wait_for_error("(Vpp off)\n"));
  ChildResult result = child.finish();
  EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL);
  EXPECT_EQ("radprog: radprog (process " + std::to_string(radprog) + ") ended without closing " +
                device.link() + ": its guardian set RTS and DTR on (Vpp off)\n",
            result.error);
}

// After a SIGKILL the guardian puts the port's settings back as radprog found them.
TEST(GuardianTest, AfterASigkillThePortHasItsSettingsBack) {
  PseudoTerminal line;
  const LineProbe before = probe_line(line.master());
  Child child({"hold-open", line.slave_path()});
  ASSERT_TRUE(child.wait_for_signal());
  ASSERT_FALSE(without_hupcl(before) == probe_line(line.master()))
      << "the run's settings are not on";
  ASSERT_EQ(0, kill(child.pid(), SIGKILL));
  // Its line comes once the settings are back and its duplicate closed.
  EXPECT_TRUE(child.wait_for_error("(Vpp off)\n"));
  EXPECT_EQ(without_hupcl(before), probe_line(line.master()));
  child.finish();
}

// The guardian's line when standard error is a socket: sent without waiting, so that a
// socket whose reader takes nothing (its buffer full) does not keep the guardian from ending.
class GuardianSocketTest : public ::testing::TestWithParam<bool> {};

TEST_P(GuardianSocketTest, TheLineGoesWithoutWaitingOnTheReader) {
  const bool full = GetParam();
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));  // the guardian comes here once radprog dies
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  if (full) {
    const std::string filler(4096, 'f');
    while (send(pair[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
  }
  PseudoTerminal line;
  Child child({"hold-open-error-on-output", line.slave_path()}, -1, pair[0]);
  ASSERT_TRUE(child.wait_for_signal());
  ASSERT_EQ(0, kill(child.pid(), SIGKILL));
  child.finish();
  // The guardian ends within five seconds, its line sent or dropped.
  pid_t guardian = 0;
  for (int waited = 0; waited < 500 && guardian <= 0; ++waited) {
    guardian = waitpid(-1, nullptr, WNOHANG);
    if (guardian == 0) poll(nullptr, 0, 10);
  }
  EXPECT_GT(guardian, 0) << "the guardian did not end";
  std::string received;
  char chunk[4096];
  for (ssize_t got; (got = recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
    received.append(chunk, static_cast<std::size_t>(got));
  }
  const bool said =
      received.find("its guardian set RTS and DTR on (Vpp off)\n") != std::string::npos;
  EXPECT_EQ(!full, said) << received.substr(received.find_first_not_of('f') == std::string::npos
                                                ? received.size()
                                                : received.find_first_not_of('f'));
  close(pair[0]);
  close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Socket, GuardianSocketTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "full" : "with_room");
                         });

// The terminal goes away (its master closed): the kernel's SIGHUP, from no process, ends
// the run; ignored (nohup), the run goes on and the ended keyboard is polled no more.
class TerminalHangUpTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TerminalHangUpTest, EndsTheRunOrOnlyTheKeyboard) {
  TerminalInput input;
  PseudoTerminal line;
  Child child({"terminal-hangup", line.slave_path(), GetParam()}, input.slave);
  ASSERT_TRUE(child.wait_for_signal());
  input.terminal.close_master();
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ(GetParam() == "signal" ? "radprog: SIGHUP: ending the run\n" : "", result.error);
}

// Each string serves three times: as the child's argument, as the choice of the expected message
// and as the suffix of the test's name, which must be letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Hangup, TerminalHangUpTest, ::testing::Values("signal", "ignored"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST(OpenFailureTest, ADeviceThatRefusesTheSpeedGetsItsSettingsBack) {
  PseudoTerminal line;
  LineProbe before = probe_line(line.master());
  Child child({"refused-speed", line.slave_path()});
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result));
  EXPECT_EQ("radprog: Can not open " + line.slave_path() +
                ": line speed 19200 bit/s not set: Invalid argument\n",
            result.error);
  // Compared with `before` itself and not through without_hupcl: after a refused open even HUPCL
  // has to be as it was.
  EXPECT_EQ(before, probe_line(line.master()));
}

TEST(OpenFailureTest, AnUnsetSettingNamesTheDefaultDevice) {
  Child child({"default-device"});
  ChildResult result = child.finish();
  // The child exits with 77 when it cannot get its own mount namespace, and the case then counts
  // as skipped, not failed.
  if (exit_code(result) == 77) GTEST_SKIP() << "no mount namespace of its own";
  EXPECT_EQ(0, exit_code(result));
  EXPECT_EQ("radprog: Can not open /dev/ttyS2: No such file or directory\n", result.error);
}

// `name` is the spelling expected in the child's message and also the suffix of the test's name;
// `number` is what kill() sends.
struct AbortSignal {
  const char* name;
  int number;
};
class AbortSignalTest : public ::testing::TestWithParam<AbortSignal> {};

TEST_P(AbortSignalTest, OneIsAPersistentKeystrokeNamedWithItsSenderASecondEndsAtOnce) {
  TerminalInput input;
  PseudoTerminal line;
  LineProbe line_before = probe_line(line.master());
  Child child({"signals", line.slave_path()}, input.slave);
  ASSERT_TRUE(child.wait_for_signal());
  kill(child.pid(), GetParam().number);
  ASSERT_TRUE(child.wait_for_signal());
  // Another signal: the same one soon after would count as the same request.
  const bool term_first = GetParam().number == SIGTERM;
  kill(child.pid(), term_first ? SIGINT : SIGTERM);
  ChildResult result = child.finish();
  EXPECT_EQ(128 + (term_first ? SIGINT : SIGTERM), exit_code(result));
  EXPECT_EQ("\tFFF0\r\tFFF1\r\tFFF2\r\n", result.output)
      << "every progress line out, and the exit ends the console's line";
  EXPECT_EQ(std::string("radprog: ") + GetParam().name + " from process " +
                std::to_string(getpid()) +
                ": ending the run\nradprog: " + (term_first ? "SIGINT" : "SIGTERM") +
                ", a second signal: RTS and DTR set on, exiting at once\n",
            result.error);
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
  EXPECT_EQ(without_hupcl(line_before), probe_line(line.master()));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AbortSignalTest,
    ::testing::Values(AbortSignal{"SIGINT", SIGINT}, AbortSignal{"SIGTERM", SIGTERM},
                      AbortSignal{"SIGHUP", SIGHUP}, AbortSignal{"SIGQUIT", SIGQUIT},
                      AbortSignal{"SIGUSR1", SIGUSR1}, AbortSignal{"SIGUSR2", SIGUSR2},
                      AbortSignal{"SIGALRM", SIGALRM}, AbortSignal{"SIGVTALRM", SIGVTALRM},
                      AbortSignal{"SIGPROF", SIGPROF}, AbortSignal{"SIGXCPU", SIGXCPU},
                      AbortSignal{"SIGPWR", SIGPWR}, AbortSignal{"SIGXFSZ", SIGXFSZ}),
    [](const ::testing::TestParamInfo<AbortSignal>& info) { return std::string(info.param.name); });

// GNU timeout signals its child and then its own process group: the same signal again
// within a second is that one request. Later, it is a second request.
TEST(SignalTest, TheSameSignalAgainWithinASecondIsTheSameRequestLaterASecondOne) {
  TerminalInput input;
  PseudoTerminal line;
  Child child({"signals", line.slave_path()}, input.slave);
  ASSERT_TRUE(child.wait_for_signal());
  kill(child.pid(), SIGTERM);
  ASSERT_TRUE(child.wait_for_signal());
  // Sent right after the child confirmed the first one, so it falls within the same second and
  // must change nothing.
  kill(child.pid(), SIGTERM);
  // 1200 ms takes the next SIGTERM past the one-second limit and also gives a wrongly ended
  // process time to show up in the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  siginfo_t ended{};
  // WNOWAIT looks without reaping, so finish() can still collect the status. With WNOHANG, waitid
  // returns 0 for a running child too and leaves si_pid at 0, which is what tells the two cases
  // apart.
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOHANG | WNOWAIT));
  EXPECT_EQ(0, ended.si_pid) << "the repeated request ended the process";
  kill(child.pid(), SIGTERM);
  ChildResult result = child.finish();
  EXPECT_EQ(128 + SIGTERM, exit_code(result)) << "the process lives on after a repeated request";
  EXPECT_EQ("radprog: SIGTERM from process " + std::to_string(getpid()) +
                ": ending the run\n"
                "radprog: SIGTERM, a second signal: RTS and DTR set on, exiting at once\n",
            result.error);
}

// The exit at once appends the log line it was given, filled in (its end, its exit code,
// its cause in the room kept for it, the rest moved up), in one line; once the end has
// appended its own line, it appends none.
TEST(SignalTest, TheExitAtOnceAppendsTheLogsLineUnlessTheEndDid) {
  for (const char* written : {"no", "yes"}) {
    char folder[] = "/tmp/radprog-exit-log-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/runs.jsonl";
    PseudoTerminal line;
    Child child({"exit-log", line.slave_path(), log, written});
    ChildResult result = child.finish();
    const std::string text = read_file(log);
    unlink(log.c_str());
    rmdir(folder);
    EXPECT_EQ(128 + SIGTERM, exit_code(result)) << written << ": " << result.error;
    EXPECT_TRUE(result.error.size() > 0 &&
                result.error.find("radprog: result: cancelled: a test (SIGINT, then SIGTERM: "
                                  "exited at once)\n") != std::string::npos)
        << result.error;
    if (std::string(written) == "yes") {
      EXPECT_EQ(text, "{\"end\":0}\n");
      continue;
    }
    const std::string start = "{\"start\":\"2000-01-01T00:00:00Z\",\"end\":\"";
    ASSERT_EQ(text.rfind(start, 0), 0u) << text;
    const std::string end = text.substr(start.size(), 20);
    EXPECT_GT(end, "2026-") << text;
    EXPECT_EQ(end.back(), 'Z') << text;
    EXPECT_EQ(text.substr(start.size() + 20),
              "\",\"exit_code\":143,\"abort_cause\":\"SIGINT, then SIGTERM: exited at once\","
              "\"after\":1}\n");
  }
}

TEST(SignalTest, APersonsSecondCtrlCEndsAtOnceHoweverSoon) {
  PseudoTerminal terminal;
  PseudoTerminal line;
  // Standard input is deliberately not the terminal here; the child gets the terminal's path as an
  // argument instead.
  const int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Child child({"terminal-interrupts", line.slave_path(), terminal.slave_path()}, no_input);
  close(no_input);
  ASSERT_TRUE(child.wait_for_signal());
  // The byte goes through the terminal, whose line discipline turns it into SIGINT. The kernel is
  // then the sender, which is why the expected text names no process, and the quick repeat below
  // counts as a second request where one sent by kill() would not.
  terminal.write("\x03");
  ASSERT_TRUE(child.wait_for_signal());
  terminal.write("\x03");
  ChildResult result = child.finish();
  EXPECT_EQ(128 + SIGINT, exit_code(result));
  EXPECT_EQ(
      "radprog: SIGINT: ending the run\n"
      "radprog: SIGINT, a second signal: RTS and DTR set on, exiting at once\n",
      result.error);
}

TEST(SignalTest, AHangUpIgnoredFromTheStartStaysIgnored) {
  PseudoTerminal line;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  // An ignored signal stays ignored across fork and exec, while a handler would be reset. Setting
  // this in the test process before the child is made is therefore enough to start the program as
  // nohup would.
  sigaction(SIGHUP, &ignore, &previous);
  Child child({"ignored-hangup", line.slave_path()});
  // The fork is over once the constructor returns, so restoring the test's own setting no longer
  // affects the child.
  sigaction(SIGHUP, &previous, nullptr);
  ASSERT_TRUE(child.wait_for_signal());
  kill(child.pid(), SIGHUP);
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result));
  EXPECT_EQ("", result.error);
}

// `how` tells the child which crash to make and names the test; `number` is the signal that must
// end it, and `line` the message it must leave.
struct Crash {
  const char* how;
  int number;
  const char* line;
};
class CrashTest : public ::testing::TestWithParam<Crash> {};

TEST_P(CrashTest, PutsTheSettingsBackAndStillEndsByTheSignal) {
  TerminalInput input;
  PseudoTerminal line;
  LineProbe line_before = probe_line(line.master());
  Child child({"crash", line.slave_path(), GetParam().how}, input.slave);
  ChildResult result = child.finish();
  // An assertion, because WTERMSIG means something only for a child ended by a signal. An exit
  // with 128 plus the number would fail here: the crash must stay visible to the parent as a real
  // signal.
  ASSERT_TRUE(WIFSIGNALED(result.status)) << "status " << result.status;
  EXPECT_EQ(GetParam().number, WTERMSIG(result.status));
  // Searched for and not compared whole, so other text on standard error does not fail the case.
  EXPECT_NE(std::string::npos, result.error.find(GetParam().line)) << result.error;
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
  EXPECT_EQ(without_hupcl(line_before), probe_line(line.master()));
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashTest,
    ::testing::Values(
        Crash{"segv", SIGSEGV, "radprog: SIGSEGV: radprog crashed; RTS and DTR set on\n"},
        Crash{"abort", SIGABRT, "radprog: SIGABRT: radprog crashed; RTS and DTR set on\n"}),
    [](const ::testing::TestParamInfo<Crash>& info) { return std::string(info.param.how); });

TEST(JobControlTest, AStopPutsTheTerminalBackAndTheContinueTakesItAgain) {
  TerminalInput input;
  PseudoTerminal line;
  Child child({"stop-and-continue", line.slave_path(), "stoppable"}, input.slave);
  ASSERT_TRUE(child.wait_for_signal());
  kill(child.pid(), SIGTSTP);
  int status = 0;
  // WUNTRACED makes waitpid return when the child stops. That reports the stop without reaping the
  // child, so finish() can still wait for its end. The terminal may be probed only after this,
  // once the child is known to stand still.
  ASSERT_EQ(child.pid(), waitpid(child.pid(), &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(input.before, probe_line(input.terminal.master())) << "stopped with the terminal raw";
  kill(child.pid(), SIGCONT);
  // The child sends no byte after continuing, so the test allows 200 ms for it to take the
  // terminal again before the key is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  input.terminal.write("s");
  ChildResult result = child.finish();
  EXPECT_EQ(8, exit_code(result));
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
}

TEST(JobControlTest, AStopThatTheKernelDropsStillLeavesTheKeyboardWithTheTerminal) {
  TerminalInput input;
  PseudoTerminal line;
  Child child({"stop-and-continue", line.slave_path(), "orphaned"}, input.slave);
  ASSERT_TRUE(child.wait_for_signal());
  kill(child.pid(), SIGTSTP);
  // The kernel discards a terminal stop whose default action would hit an orphaned process group.
  // No event marks a stop that did not happen, so the test waits 300 ms and then looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // With these flags 0 means that the child has neither stopped nor ended; its pid here would mean
  // one of the two.
  EXPECT_EQ(0, waitpid(child.pid(), &status, WNOHANG | WUNTRACED)) << "status " << status;
  input.terminal.write("s");
  ChildResult result = child.finish();
  EXPECT_EQ(8, exit_code(result));
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
}

TEST(JobControlTest, OutsideTheForegroundThereIsNoKeyboardAndNoStop) {
  TerminalInput input;
  PseudoTerminal line;
  Child child({"background", line.slave_path()}, input.slave);
  ASSERT_TRUE(child.wait_for_signal());
  // Sent only after the child's byte; the message about the foreground coming back shows that the
  // keyboard was switched on during the run, not at its start.
  input.terminal.write("b");
  ChildResult result = child.finish();
  EXPECT_EQ(9, exit_code(result));
  EXPECT_EQ(
      "radprog: not in the terminal's foreground: running without a keyboard\n"
      "radprog: in the terminal's foreground again: the keyboard is on\n",
      result.error);
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
}

TEST(TerminalTest, APortThatIsTheOwnTerminalIsRefusedBeforeTheOpen) {
  TerminalInput input;
  // The same slave is both the child's standard input and the path it is told to open as its port,
  // which is the clash under test.
  Child child({"own-terminal", input.terminal.slave_path()}, input.slave);
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result));
  EXPECT_EQ("radprog: Can not open " + input.terminal.slave_path() +
                ": it is radprog's own terminal (standard input), not a line to a radio\n",
            result.error);
  EXPECT_EQ(input.before, probe_line(input.terminal.master()));
}

TEST(SignalTest, BeforeAnyOpenASignalHasItsDefaultEffect) {
  Child child({"signal-before-open"});
  ChildResult result = child.finish();
  // Ended by the signal itself, not by an exit code: with no port open there is nothing to put
  // back, and the child must not have turned SIGTERM into a request.
  ASSERT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(SIGTERM, WTERMSIG(result.status));
}

TEST(SignalTest, ASignalOnceTheOpenHasReachedTheDeviceIsAnAbortRequest) {
  PseudoTerminal line;
  Child child({"signal-during-open", line.slave_path()});
  // The byte marks the point in the open from which a signal has to count as a request; a kill
  // before it could still meet the default effect.
  ASSERT_TRUE(child.wait_for_signal());
  kill(child.pid(), SIGTERM);
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ("radprog: SIGTERM from process " + std::to_string(getpid()) + ": ending the run\n",
            result.error);
}

TEST(SignalTest, TheGuardianIgnoresSignalsThatReachItAsItStarts) {
  PseudoTerminal line;
  Child child({"signals-at-guardian-start", line.slave_path()});
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_EQ("", result.error) << "the guardian took the signals, or did not start";
}

TEST(ConsoleTest, AClosedStandardOutputDoesNotEndARunThatHoldsThePort) {
  PseudoTerminal line;
  Child child({"closed-stdout", line.slave_path()});
  EXPECT_EQ(5, exit_code(child.finish()));
}

TEST(ConsoleTest, AStalledOutputNeverHoldsTheLineAndWhatCannotGoIsDroppedWithANote) {
  PseudoTerminal line;
  int output[2];
  ASSERT_EQ(0, pipe2(output, O_CLOEXEC));
  // The pipe becomes the child's standard output and nobody reads it until the child has ended, so
  // it fills up. The test keeps the read end open, so the writes stall instead of failing with
  // EPIPE.
  Child child({"stalled-output", line.slave_path()}, -1, output[1]);
  ASSERT_TRUE(child.wait_for_signal());
  // The parent's end shares its open file description with the child's standard output:
  // the child must not have made it non-blocking for everybody.
  EXPECT_EQ(0, fcntl(output[1], F_GETFL) & O_NONBLOCK);
  // The serial bytes must arrive while the console is stuck, which shows that the stalled output
  // does not hold up the line.
  EXPECT_EQ("01234", line.read(5, 1000));
  auto start = std::chrono::steady_clock::now();
  ChildResult result = child.finish();
  EXPECT_LT(elapsed_ms(start), 3000) << "the exit waited for the reader";
  EXPECT_EQ(5, exit_code(result));
  EXPECT_NE(std::string::npos,
            result.error.find("bytes of console output could not be delivered and were dropped"))
      << result.error;
  // The test's own write end has to go first, or the reads below would never reach end of file;
  // the non-blocking mode keeps them from waiting if another holder remains.
  close(output[1]);
  std::string delivered;
  fcntl(output[0], F_SETFL, O_NONBLOCK);
  char chunk[4096];
  for (ssize_t got; (got = read(output[0], chunk, sizeof chunk)) > 0;) delivered.append(chunk, got);
  close(output[0]);
  EXPECT_GT(delivered.size(), 0u);
  EXPECT_LT(delivered.size(), 300000u);
  // The two bounds show that part of the text got through and part was dropped. This line shows
  // that what arrived is plain console text, with no note mixed into it.
  EXPECT_EQ(std::string(delivered.size(), 'x'), delivered);
}

TEST(ConsoleTest, AWriteBeyondTheFileSizeLimitFailsAndDoesNotEndTheRun) {
  PseudoTerminal line;
  char name[] = "/tmp/radprog-console-XXXXXX";
  int file = mkstemp(name);
  ASSERT_GE(file, 0);
  Child child({"file-size-limit", line.slave_path()}, -1, file);
  ChildResult result = child.finish();
  EXPECT_EQ(6, exit_code(result));
  EXPECT_NE(std::string::npos, result.error.find("could not be delivered")) << result.error;
  char contents[64] = {};
  // Asks for up to 64 bytes from offset 0, so a result of 10 means the file holds exactly 10
  // bytes. pread is needed because the child's writes moved the file offset it shares with this
  // descriptor.
  EXPECT_EQ(10, pread(file, contents, sizeof contents, 0));
  close(file);
  unlink(name);
}

TEST(ConsoleTest, WhatAFullPipeCannotTakeNowLeavesDuringTheWaitsThatFollow) {
  int output[2];
  ASSERT_EQ(0, pipe2(output, O_NONBLOCK | O_CLOEXEC));
  // The text of 50000 bytes is more than twelve times this capacity, so one write cannot place it
  // and the rest has to leave during the waits.
  fcntl(output[0], F_SETPIPE_SZ, 4096);
  std::string text;
  // The repeating alphabet makes lost or reordered bytes visible: index 25 gives 'z' and index 26
  // starts again at 'a'.
  for (int i = 0; i < 50000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  std::string arrived;
  std::thread reader([&] {
    auto start = std::chrono::steady_clock::now();
    // The 5 second limit lets the thread end, and the join below return, even if bytes are lost.
    while (arrived.size() < text.size() && elapsed_ms(start) < 5000) {
      char chunk[1024];
      ssize_t got = read(output[0], chunk, sizeof chunk);
      if (got > 0) arrived.append(chunk, static_cast<std::size_t>(got));
      usleep(100);
    }
  });
  // This case runs the platform inside the test process and not in a child, so standard output has
  // to be saved here and put back before the test ends.
  install_posix_platform();
  int saved = dup(STDOUT_FILENO);
  dup2(output[1], STDOUT_FILENO);
  auto start = std::chrono::steady_clock::now();
  console_write(text.data(), text.size());
  EXPECT_LT(elapsed_ms(start), TICK_MS) << "the write waited for the reader";
  for (int tick = 0; tick < 20; ++tick) wait_ticks(1);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // `arrived` belongs to the reader thread until this join; comparing it earlier would be a data
  // race.
  reader.join();
  close(output[0]);
  close(output[1]);
  EXPECT_EQ(text, arrived);
}

// Every progress line reaches a pipe, in its place among the other texts, but those of one
// tick leave in one write, not one write a line; the last is not held past the next tick
// boundary, even inside a long wait.
TEST(ConsoleTest, ProgressLinesOnAPipeLeaveTogetherAndNeverWaitForTheNextText) {
  int output[2];
  ASSERT_EQ(0, pipe2(output, O_DIRECT | O_NONBLOCK | O_CLOEXEC));  // a packet a write
  PseudoTerminal line;
  Child child({"progress-on-pipe", line.slave_path()}, -1, output[1]);
  close(output[1]);
  std::string arrived;
  int progress_writes = 0;
  bool signalled = false;
  bool last_line_in_wait = false;
  auto start = std::chrono::steady_clock::now();
  for (bool open = true; open;) {
    pollfd ready{output[0], POLLIN, 0};
    poll(&ready, 1, 100);
    char packet[65536];
    ssize_t got = read(output[0], packet, sizeof packet);
    if (got == 0) open = false;
    if (got > 0) {
      arrived.append(packet, static_cast<std::size_t>(got));
      if (packet[0] == '\t') ++progress_writes;
    }
    const bool last_line =
        arrived.size() >= 6 && arrived.compare(arrived.size() - 6, 6, "\t00C7\r") == 0;
    if (!signalled && (last_line || elapsed_ms(start) > 5000)) {
      signalled = true;
      last_line_in_wait = last_line;
      kill(child.pid(), SIGTERM);  // ends the child's wait
    }
  }
  ChildResult result = child.finish();
  close(output[0]);
  EXPECT_EQ(0, exit_code(result)) << result.error;
  EXPECT_TRUE(last_line_in_wait) << "the last progress line waited for the end of the wait";
  std::string expected;
  for (int record = 0; record < 200; ++record) {
    char line[8];
    std::snprintf(line, sizeof line, "\t%04X\r", record);
    expected += line;
    if (record == 99) expected += "\n";
  }
  const std::size_t end = arrived.rfind("spanned ");
  ASSERT_NE(std::string::npos, end) << arrived;
  EXPECT_EQ(expected, arrived.substr(0, end));
  // Each group: one write at once, at most one more in each tick it spans, and the rest.
  const int spanned = std::atoi(arrived.c_str() + end + 8);
  EXPECT_LE(progress_writes, 4 + spanned) << "spanned " << spanned << " ticks";
}

// A trace FIFO whose reader has gone: its write fails (EPIPE) and is said once; the signal
// the kernel raises with it never ends the run, even before the port is open.
TEST(TraceTest, AFifoWhoseReaderWentAwayIsSaidAndDoesNotEndTheRun) {
  char folder[] = "/tmp/radprog-trace-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/trace";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // O_NONBLOCK lets the read end open although no writer exists yet; a blocking open would wait
  // here for the child, which has not been started.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int input[2];
  ASSERT_EQ(0, pipe2(input, O_CLOEXEC));
  // The child inherits the environment as it is when the program starts, so the variable is set
  // just before and removed just after, to keep it out of later tests.
  setenv("RADPROG_TRACE", fifo.c_str(), 1);
  Child child({"trace-reader-gone"}, input[0]);
  unsetenv("RADPROG_TRACE");
  close(input[0]);
  ASSERT_TRUE(child.wait_for_signal());
  close(reader);
  // The order makes the failure certain: the child reports ready, the FIFO loses its reader, and
  // only then does this byte let the child go on, so what it traces next meets a broken pipe.
  ASSERT_EQ(1, write(input[1], "g", 1));
  close(input[1]);
  ChildResult result = child.finish();
  unlink(fifo.c_str());
  // rmdir needs an empty folder, so the FIFO is unlinked first.
  rmdir(folder);
  EXPECT_EQ(4, exit_code(result)) << "status " << result.status;
  EXPECT_EQ(
      "radprog: Can not open /dev/null: Inappropriate ioctl for device (not a serial "
      "device)\nradprog: writing the trace to " +
          fifo + " failed (Broken pipe): the rest of the trace is lost\n",
      result.error);
}

// A trace whose path leads to a device node is refused without the device being opened, not
// even for a moment (inotify sees every open that reaches it; a look through O_PATH is none):
// named at once, or reached once a folder on the path was swapped for a link to /dev/pts
// right after the first look.
struct DeviceTrace {
  const char* name;
  bool swapped;
};

void PrintTo(const DeviceTrace& row, std::ostream* out) { *out << row.name; }

class DeviceTraceTest : public ::testing::TestWithParam<DeviceTrace> {};

TEST_P(DeviceTraceTest, NeverOpensTheDevice) {
  PseudoTerminal device;
  const std::string number = device.slave_path().substr(device.slave_path().rfind('/') + 1);
  char made[] = "/tmp/radprog-trace-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string folder = made;
  const std::string sub = folder + "/sub";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
  const std::string kept = sub + "/" + number;
  const int file = open(kept.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  close(file);
  ASSERT_EQ(0, symlink("/dev/pts", (folder + "/link").c_str()));
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, device.slave_path().c_str(), IN_OPEN), 0);

  setenv("RADPROG_TRACE", GetParam().swapped ? kept.c_str() : device.slave_path().c_str(), 1);
  if (GetParam().swapped) {
    setenv("RADPROG_TEST_SWAP_FOLDER", sub.c_str(), 1);
    setenv("RADPROG_TEST_SWAP_LINK", (folder + "/link").c_str(), 1);
  }
  Child child({"trace-only"});
  unsetenv("RADPROG_TRACE");
  unsetenv("RADPROG_TEST_SWAP_FOLDER");
  unsetenv("RADPROG_TEST_SWAP_LINK");
  ChildResult result = child.finish();
  EXPECT_EQ(0, exit_code(result));
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the device was opened";
  close(watch);
  if (GetParam().swapped) {
    struct stat swapped;
    EXPECT_EQ(0, lstat(sub.c_str(), &swapped));
    EXPECT_TRUE(S_ISLNK(swapped.st_mode)) << "the swap did not happen";
    // The folder looked at is the one written in, wherever it is now.
    EXPECT_EQ(read_file(sub + ".aside/" + number).rfind("# radprog line trace, ", 0), 0u);
    EXPECT_EQ("", result.error);
  } else {
    EXPECT_EQ("radprog: cannot write the trace to " + device.slave_path() +
                  ": it is neither a regular file nor a FIFO; going on without it\n",
              result.error);
  }
  unlink((sub + ".aside/" + number).c_str());
  rmdir((sub + ".aside").c_str());
  unlink(kept.c_str());
  unlink(sub.c_str());
  rmdir(sub.c_str());
  unlink((folder + "/link").c_str());
  rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Trace, DeviceTraceTest,
                         ::testing::Values(DeviceTrace{"named", false},
                                           DeviceTrace{"folder_swapped_for_a_link", true}),
                         [](const ::testing::TestParamInfo<DeviceTrace>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
