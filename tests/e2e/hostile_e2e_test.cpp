// Hostile runs: signals, crashes, stops, stalled outputs, a port hung up, hostile files and
// input, each ending with RTS and DTR requested on, the terminal as it was and no process
// left behind; and a signal that ends a long wait at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/hex_text.h"
#include "tests/support/strict_json.h"
#include "tests/support/trace_line.h"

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

// ---- Hostile runs: each ends with RTS and DTR requested on, the terminal as it was and no
// process left behind ----

enum class Strike {
  kAbortSignal,    // a signal that asks the run to end
  kCrash,          // a signal that ends it at once, with its core dump
  kStopContinue,   // SIGTSTP, and SIGCONT once stopped
  kIgnoredHangUp,  // SIGHUP to a radprog started under nohup
  kIgnored,        // a signal radprog ignores while it holds the port (SIGTTIN, SIGTTOU)
  kStalledOutput,  // a standard output nobody reads, and SIGTERM
  kStalledSocket,  // standard output and error on a socket nobody reads, and SIGTERM
  kStalledTrace,   // the trace on a FIFO whose reader never reads, and SIGTERM
  kClosedInput,    // started with standard input closed; no strike
  kPortHangUp,     // TIOCVHANGUP on the port from another process
  kDuplicate,      // the signal, and once radprog has named it the same again, as GNU
                   // timeout sends it (to radprog, then to its process group)
  kSecondSignal,   // two different signals pending at once, with the line traced
};

// How radprog ends.
enum class Ending {
  kExitZero,          // exit status 0
  kSecondSignalExit,  // exit status 128 + SIGTERM, the second signal's
  kKilled,            // by the row's signal, with a core dump where the limits allow one
};

// What the console shows.
enum class Shown {
  kCancelled,    // the run up to the erase, then "Programming cancelled."
  kWholeRun,     // the whole run, and the radio's flash holds the file
  kUndelivered,  // what the stalled reader held before: nothing more (judged as it is read)
  kNotJudged,
};

// Standard error, the result line left out (after a crash, all of it). In the texts
// "{signal}" stands for the row's signal's name, "{sender}" for " from process <this
// test>: ending the run\n" and "{port}" for radiosim's line.
struct Errors {
  const char* are = nullptr;    // exactly this
  const char* hold[2] = {};     // each of these somewhere
  const char* begin = nullptr;  // starts with this
  const char* end = nullptr;    // and ends with this, after more
};
Errors errors_are(const char* text) { return Errors{text, {}, nullptr, nullptr}; }
Errors errors_holding(const char* first, const char* second = nullptr) {
  return Errors{nullptr, {first, second}, nullptr, nullptr};
}
Errors errors_between(const char* begin, const char* end) {
  return Errors{nullptr, {}, begin, end};
}

// The line trace, for a row that has one: these events in this order (the first or the
// second of them there once only, when the row says so), and its last two lines holding
// these two.
struct TraceShows {
  const char* in_order[3] = {};
  bool once_first = false;   // the first event is there once only
  bool once_second = false;  // the second event is there once only
  const char* last_two[2] = {};
};

struct Hostile {
  const char* name;
  Strike strike;
  int signal;
  Ending ending;
  Shown shown;
  Errors errors;
  TraceShows trace;
};

bool traced(const Hostile& row) { return row.trace.in_order[0] != nullptr; }

// `text` with the placeholders of Errors put in.
std::string expand(const char* text, const Hostile& row, const std::string& port) {
  std::string out = text;
  const std::pair<std::string, std::string> fills[] = {
      {"{signal}", strsignal_name(row.signal)},
      {"{sender}", " from process " + std::to_string(getpid()) + ": ending the run\n"},
      {"{port}", port}};
  for (const auto& fill : fills) {
    for (std::size_t at; (at = out.find(fill.first)) != std::string::npos;) {
      out.replace(at, fill.first.size(), fill.second);
    }
  }
  return out;
}

class HostileRun : public EndToEnd, public ::testing::WithParamInterface<Hostile> {
 protected:
  // Starts radiosim and radprog, set up as the row's strike needs, on `keyboard`.
  void start(const Hostile& row, const Keyboard& keyboard);
  // Strikes the run while Vpp is on (the erase).
  void strike(const Hostile& row, const Keyboard& keyboard, const std::string& terminal_before);
  // Reads what radprog writes until it ends; its wait status, or -1 when it did not end.
  int collect(const Hostile& row);
  // What the row expects of the end, the console, standard error and the trace.
  void judge(const Hostile& row, int status);

  fs::path trace_path_;
  Pipe stalled_;  // a stalled standard output
  int socket_ends_[2] = {-1, -1};
  std::string socket_filler_;
  int trace_reader_ = -1;  // the stalled trace FIFO's reader
};

void HostileRun::start(const Hostile& row, const Keyboard& keyboard) {
  // The loader's erase lasts 5 s: the strike comes while Vpp is on.
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--slow-erase", "5"}));

  std::vector<std::string> environment = line_log_environment();
  // Standard error is judged line for line here: no copy of the personality, no note.
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  std::string shell;
  // A stop needs a process group whose parent group is in the same session; the kernel
  // drops SIGTSTP to an orphaned one (how the test was started decides that): this test
  // becomes such a group, radprog in it.
  if (row.strike == Strike::kStopContinue) setpgid(0, 0);
  if (row.strike == Strike::kClosedInput) shell = "exec <&-";
  if (row.strike == Strike::kIgnoredHangUp) shell = "trap '' HUP";
  // The core goes into the scratch folder (where the system writes cores as files).
  if (row.strike == Strike::kCrash) shell = "ulimit -c unlimited; cd " + dir_.string();
  trace_path_ = dir_ / "trace.txt";
  if (traced(row) && row.strike != Strike::kStalledTrace) {
    environment.push_back("RADPROG_TRACE=" + trace_path_.string());
  }
  // A stalled reader: a pipe already full, that nobody reads until radprog has ended.
  if (row.strike == Strike::kStalledOutput) {
    fcntl(stalled_.write_end(), F_SETPIPE_SZ, 4096);
    fcntl(stalled_.write_end(), F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '#');
    while (write(stalled_.write_end(), filler.data(), filler.size()) > 0) {
    }
    fcntl(stalled_.write_end(), F_SETFL, 0);
  }
  // A stream socket, as a service manager's journal gives, already full; both standard
  // output and error go to it.
  if (row.strike == Strike::kStalledSocket) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends_), 0);
    const int small = 4096;
    setsockopt(socket_ends_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(socket_ends_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string filler(256, '#');
    for (ssize_t sent; (sent = send(socket_ends_[0], filler.data(), filler.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) {
      socket_filler_.append(filler, 0, static_cast<std::size_t>(sent));
    }
    shell = "exec 2>&1";
  }
  // A trace FIFO whose reader holds it open and never reads: a small pipe, soon full.
  if (row.strike == Strike::kStalledTrace) {
    const fs::path fifo = dir_ / "trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    trace_reader_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(trace_reader_, 0);
    fcntl(trace_reader_, F_SETPIPE_SZ, 4096);
    environment.push_back("RADPROG_TRACE=" + fifo.string());
  }
  const int out = row.strike == Strike::kStalledOutput   ? stalled_.write_end()
                  : row.strike == Strike::kStalledSocket ? socket_ends_[0]
                                                         : -1;
  start_radprog(RADPROG_SAMPLE_HEX, keyboard.slave(), {}, environment, shell, out);
  stalled_.close_write();
}

void HostileRun::strike(const Hostile& row, const Keyboard& keyboard,
                        const std::string& terminal_before) {
  const pid_t radprog = radprog_.pid();
  ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: erase", seconds(40)))
      << read_text(dir_ / "radprog.err");
  switch (row.strike) {
    case Strike::kAbortSignal:
    case Strike::kCrash:
    case Strike::kIgnoredHangUp:
    case Strike::kIgnored:
      kill(radprog, row.signal);
      break;
    case Strike::kStalledOutput:
    case Strike::kStalledSocket:
    case Strike::kStalledTrace:
      kill(radprog, SIGTERM);
      break;
    case Strike::kDuplicate:
      kill(radprog, row.signal);
      ASSERT_TRUE(wait_for_line_in(dir_ / "radprog.err", "ending the run", seconds(10)));
      kill(radprog, row.signal);
      break;
    case Strike::kSecondSignal:
      // Both pending while radprog is stopped: the second ends it before its own path could.
      kill(radprog, SIGSTOP);
      kill(radprog, SIGTERM);
      kill(radprog, row.signal);
      kill(radprog, SIGCONT);
      break;
    case Strike::kStopContinue: {
      // Vpp is on: the stop is held until the run has switched it off.
      kill(radprog, SIGTSTP);
      int status = 0;
      ASSERT_EQ(waitpid(radprog, &status, WUNTRACED), radprog);
      ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
      const LineRequests stopped = line_requests(dir_ / "lines.log", slave_path_);
      EXPECT_TRUE(stopped.vpp_switched_on && stopped.ended_with_both_on)
          << "stopped before Vpp was off: " << stopped.all;
      EXPECT_EQ(keyboard.settings(), terminal_before) << "stopped with the terminal raw";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(radprog, SIGCONT);
      break;
    }
    case Strike::kClosedInput:
      break;
    case Strike::kPortHangUp: {
      const int port = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(port, 0);
      const int result = ioctl(port, TIOCVHANGUP);
      const int error = errno;
      close(port);
      if (result != 0 && error == EPERM) GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
      ASSERT_EQ(result, 0) << std::strerror(error);
      break;
    }
  }
}

int HostileRun::collect(const Hostile& row) {
  int status = -1;
  if (row.strike == Strike::kStalledOutput) {
    // It must end without anybody reading: the console's kept bytes get a second at most.
    status = radprog_.wait(seconds(10));
    read_until(stalled_.read_end(), &console_, seconds(5),
               [](const std::string&) { return false; });
    EXPECT_EQ(console_, std::string(4096, '#')) << "nothing more could be delivered";
  } else if (row.strike == Strike::kStalledSocket) {
    status = radprog_.wait(seconds(10));
    // radprog wrote without waiting and without making the socket non-blocking for the
    // other processes that share it.
    EXPECT_EQ(fcntl(socket_ends_[0], F_GETFL) & O_NONBLOCK, 0);
    close(socket_ends_[0]);
    read_until(socket_ends_[1], &console_, seconds(5), [](const std::string&) { return false; });
    close(socket_ends_[1]);
    EXPECT_EQ(console_, socket_filler_) << "nothing more could be delivered";
  } else {
    read_until(output_.read_end(), &console_, seconds(50),
               [](const std::string&) { return false; });
    status = radprog_.wait(seconds(10));
  }
  return status;
}

void HostileRun::judge(const Hostile& row, int status) {
  switch (row.ending) {
    case Ending::kExitZero:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      break;
    case Ending::kSecondSignalExit:
      // SIGINT is delivered first of the two pending; SIGTERM is the second.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "status " << status;
      break;
    case Ending::kKilled: {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), row.signal);
      // A core dump where the limits allow one (the sanitizers turn it off).
      rlimit core{};
      if (!RADPROG_SANITIZED && getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_max != 0) {
        EXPECT_TRUE(WCOREDUMP(status)) << "no core dump";
      }
      break;
    }
  }

  switch (row.shown) {
    case Shown::kCancelled:
      EXPECT_EQ(console_, up_to_erase() + "Programming cancelled.\n" + kBeware + kClosing);
      break;
    case Shown::kWholeRun:
      EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                              comparing() + "The eeprom was not corrupted\n" + kClosing);
      break;
    case Shown::kUndelivered:  // judged as it was read
    case Shown::kNotJudged:
      break;
  }

  const std::string all_errors = read_text(dir_ / "radprog.err");
  // A crash ends the process at once, without a result line.
  const std::string errors =
      row.ending == Ending::kKilled ? all_errors : test_support::notes_without_result(all_errors);
  if (row.errors.are != nullptr) {
    EXPECT_EQ(errors, expand(row.errors.are, row, slave_path_));
  }
  if (row.ending == Ending::kSecondSignalExit) {
    // The exit at once still ends with the result line, prepared before the signals came.
    const std::string result = test_support::result_line(all_errors);
    const std::string kind = "radprog: result: cancelled: cancelled after Vpp went on: ";
    const std::string cause = " (SIGINT, then SIGTERM: exited at once)";
    EXPECT_TRUE(result.compare(0, kind.size(), kind) == 0 && ends_with(result, cause))
        << all_errors;
  }
  for (const char* line : row.errors.hold) {
    if (line == nullptr) continue;
    EXPECT_NE(errors.find(expand(line, row, slave_path_)), std::string::npos) << errors;
  }
  if (row.errors.begin != nullptr) {
    const std::string begin = expand(row.errors.begin, row, slave_path_);
    EXPECT_EQ(errors.substr(0, begin.size()), begin);
  }
  if (row.errors.end != nullptr) {
    const std::string end = expand(row.errors.end, row, slave_path_);
    EXPECT_TRUE(errors.size() > end.size() && ends_with(errors, end)) << errors;
  }

  if (traced(row)) {
    // What the stalled FIFO took is the trace's start, whole lines.
    std::string trace;
    if (row.strike == Strike::kStalledTrace) {
      read_until(trace_reader_, &trace, seconds(5), [](const std::string&) { return false; });
      close(trace_reader_);
    } else {
      trace = read_text(trace_path_);
    }
    std::size_t at = 0;
    for (const char* event : row.trace.in_order) {
      if (event == nullptr) break;
      const std::string text = expand(event, row, slave_path_);
      at = trace.find(text, at);
      ASSERT_NE(at, std::string::npos) << "no \"" << text << "\" in its place: " << trace;
    }
    if (row.trace.once_first) {
      EXPECT_EQ(count_lines_with(trace, expand(row.trace.in_order[0], row, slave_path_)), 1)
          << trace;
    }
    if (row.trace.once_second) {
      EXPECT_EQ(count_lines_with(trace, expand(row.trace.in_order[1], row, slave_path_)), 1)
          << trace;
    }
    if (row.trace.last_two[0] != nullptr) {
      // The exit's line change is the trace's end, after Vpp on.
      std::vector<std::string> lines;
      std::istringstream in(trace);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      ASSERT_GE(lines.size(), 2u) << trace;
      const std::string& rts = lines[lines.size() - 2];
      const std::string& dtr = lines.back();
      EXPECT_TRUE(test_support::is_trace_line(rts) && test_support::is_trace_line(dtr)) << trace;
      EXPECT_NE(rts.find(row.trace.last_two[0]), std::string::npos) << trace;
      EXPECT_NE(dtr.find(row.trace.last_two[1]), std::string::npos) << trace;
    }
  }
}

TEST_P(HostileRun, EndsWithRtsAndDtrOnTheTerminalAsItWasAndNoProcessLeft) {
  const Hostile& row = GetParam();
  Keyboard keyboard;
  ASSERT_GE(keyboard.slave(), 0);
  const std::string terminal_before = keyboard.settings();
  ASSERT_NO_FATAL_FAILURE(start(row, keyboard));
  ASSERT_NO_FATAL_FAILURE(strike(row, keyboard, terminal_before));
  if (IsSkipped()) return;
  const int status = collect(row);
  ASSERT_NE(status, -1) << "radprog did not end";
  ASSERT_NO_FATAL_FAILURE(judge(row, status));

  const LineRequests lines = line_requests(dir_ / "lines.log", slave_path_);
  EXPECT_TRUE(lines.vpp_switched_on) << lines.all;
  EXPECT_TRUE(lines.ended_with_both_on) << lines.all;
  if (row.strike != Strike::kClosedInput) {
    EXPECT_EQ(keyboard.settings(), terminal_before);
  }
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  if (row.shown == Shown::kWholeRun) {
    EXPECT_TRUE(flash() == image(sample_records_)) << "the radio's flash differs from the file";
  }
}

// A signal that asks the run to end: the run is cancelled and the signal named; traced, the
// request shows once, while Vpp is on, before the close.
constexpr TraceShows kAbortTraced = {
    {"DTR off -> Vpp on", "  ABORT requested", "CLOSE COM1"}, false, true, {}};
#define ABORT_ROW(name)                                                      \
  Hostile {                                                                  \
#name, Strike::kAbortSignal, name, Ending::kExitZero, Shown::kCancelled, \
        errors_are("radprog: {signal}{sender}"), kAbortTraced                \
  }
#define CRASH_ROW(name)                                                                       \
  Hostile {                                                                                   \
#name, Strike::kCrash, name, Ending::kKilled, Shown::kNotJudged,                          \
        errors_are("radprog: {signal}: radprog crashed; RTS and DTR set on\n"), TraceShows {} \
  }

INSTANTIATE_TEST_SUITE_P(
    Table, HostileRun,
    ::testing::Values(
        ABORT_ROW(SIGINT), ABORT_ROW(SIGTERM), ABORT_ROW(SIGHUP), ABORT_ROW(SIGQUIT),
        ABORT_ROW(SIGUSR1), ABORT_ROW(SIGUSR2), ABORT_ROW(SIGALRM), ABORT_ROW(SIGVTALRM),
        ABORT_ROW(SIGPROF), ABORT_ROW(SIGXCPU), ABORT_ROW(SIGPWR), ABORT_ROW(SIGXFSZ),
        CRASH_ROW(SIGSEGV), CRASH_ROW(SIGBUS), CRASH_ROW(SIGFPE), CRASH_ROW(SIGILL),
        CRASH_ROW(SIGABRT),
        Hostile{"stop_and_continue", Strike::kStopContinue, SIGTSTP, Ending::kExitZero,
                Shown::kWholeRun,
                errors_are("radprog: SIGTSTP while Vpp is on: radprog stops once Vpp is off\n"),
                TraceShows{}},
        Hostile{"nohup_SIGHUP", Strike::kIgnoredHangUp, SIGHUP, Ending::kExitZero, Shown::kWholeRun,
                errors_are(""), TraceShows{}},
        Hostile{"SIGTTIN", Strike::kIgnored, SIGTTIN, Ending::kExitZero, Shown::kWholeRun,
                errors_are(""), TraceShows{}},
        Hostile{"SIGTTOU", Strike::kIgnored, SIGTTOU, Ending::kExitZero, Shown::kWholeRun,
                errors_are(""), TraceShows{}},
        Hostile{"stdout_nobody_reads", Strike::kStalledOutput, SIGTERM, Ending::kExitZero,
                Shown::kUndelivered,
                errors_holding("radprog: SIGTERM{sender}",
                               "bytes of console output could not be delivered and were dropped"),
                TraceShows{}},
        Hostile{"stdout_and_stderr_on_a_socket_nobody_reads", Strike::kStalledSocket, SIGTERM,
                Ending::kExitZero, Shown::kUndelivered, Errors{}, TraceShows{}},
        Hostile{"trace_fifo_nobody_reads", Strike::kStalledTrace, SIGTERM, Ending::kExitZero,
                Shown::kCancelled,
                errors_between("radprog: SIGTERM{sender}",
                               " bytes of the trace could not be written and were dropped: its "
                               "reader did not take them\n"),
                TraceShows{{"OPEN COM1 "}, false, false, {}}},
        Hostile{"stdin_closed", Strike::kClosedInput, 0, Ending::kExitZero, Shown::kWholeRun,
                errors_are(""), TraceShows{}},
        // The loss is traced with its reason, then the abort request it raises.
        Hostile{"port_hung_up", Strike::kPortHangUp, 0, Ending::kExitZero, Shown::kNotJudged,
                errors_are("radprog: serial device {port} lost (Input/output error): ending "
                           "the run\n"),
                TraceShows{{"  ERROR COM1 {port} lost: Input/output error", "  ABORT requested"},
                           true,
                           false,
                           {}}},
        Hostile{"SIGTERM_twice_as_timeout_sends_it", Strike::kDuplicate, SIGTERM, Ending::kExitZero,
                Shown::kCancelled, errors_are("radprog: {signal}{sender}"), TraceShows{}},
        Hostile{"SIGINT_and_SIGTERM_at_once", Strike::kSecondSignal, SIGINT,
                Ending::kSecondSignalExit, Shown::kNotJudged,
                errors_holding("radprog: SIGTERM, a second signal: RTS and DTR set on, exiting "
                               "at once\n"),
                TraceShows{{"DTR off -> Vpp on (RTS off, DTR off)"},
                           false,
                           false,
                           {"  RTS on  -> Vpp undefined (RTS on, DTR off)",
                            "  DTR on  -> Vpp off (RTS on, DTR on)"}}}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// Hostile files and input: what reaches radprog before the port opens, or while it runs.
enum class Hostility {
  kDevZero,          // /dev/zero as the HEX file
  kDirectory,        // a directory as the HEX file
  kStalledFifo,      // a FIFO whose writer never writes
  kRewrittenFile,    // the HEX file replaced on disk during the erase
  kKeystrokeStream,  // standard input a pipe from `yes`
};

class HostileInput : public EndToEnd, public ::testing::WithParamInterface<Hostility> {};

TEST_P(HostileInput, EndsWithoutVppLeftOnTheTerminalAsItWasAndNoProcessLeft) {
  const Hostility hostility = GetParam();
  Keyboard keyboard;
  ASSERT_GE(keyboard.slave(), 0);
  const std::string terminal_before = keyboard.settings();
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--slow-erase", "5"}));
  std::vector<std::string> environment = line_log_environment();

  fs::path hex = dir_ / "fw.hex";
  int fifo_writer = -1;
  Child yes;
  Pipe keystrokes;
  int input = keyboard.slave();
  switch (hostility) {
    case Hostility::kDevZero:
      hex = "/dev/zero";
      break;
    case Hostility::kDirectory:
      hex = dir_;
      break;
    case Hostility::kStalledFifo:
      ASSERT_EQ(mkfifo(hex.c_str(), 0600), 0);
      fifo_writer = open(hex.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
      ASSERT_GE(fifo_writer, 0);
      break;
    case Hostility::kRewrittenFile:
      write_bytes(hex, read_text(RADPROG_SAMPLE_HEX));
      break;
    case Hostility::kKeystrokeStream:
      hex = RADPROG_SAMPLE_HEX;
      yes.start({"/usr/bin/yes"}, 0, keystrokes.write_end(), (dir_ / "yes.err").string());
      keystrokes.close_write();
      input = keystrokes.read_end();
      break;
  }
  start_radprog(hex, input, {}, environment);
  keystrokes.close_read();
  const pid_t radprog = radprog_.pid();

  int status = -1;
  if (hostility == Hostility::kStalledFifo) {
    // The read waits before the port is opened; a signal then has its default effect.
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(waitpid(radprog, &status, WNOHANG), 0) << "radprog did not wait for the FIFO";
    kill(radprog, SIGTERM);
  }
  if (hostility == Hostility::kRewrittenFile) {
    ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: erase", seconds(40)));
    // In place, as cp does it: the same file, cut and written anew.
    const std::string other_text = test_support::hex_file_text(145, 16, 0x0100);
    ASSERT_FALSE(test_support::flash_image_of(other_text) == image(sample_records_));
    write_bytes(hex, other_text);
  }
  read_until(output_.read_end(), &console_, seconds(50), [](const std::string&) { return false; });
  status = radprog_.wait(seconds(10));
  ASSERT_NE(status, -1) << "radprog did not end";
  yes.stop();
  if (fifo_writer >= 0) close(fifo_writer);
  const std::string errors = read_text(dir_ / "radprog.err");
  const LineRequests lines = line_requests(dir_ / "lines.log", slave_path_);

  switch (hostility) {
    case Hostility::kDevZero:
    case Hostility::kDirectory:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
      EXPECT_EQ(console_.find("Opening port"), std::string::npos) << console_;
      EXPECT_NE(errors, "");
      break;
    case Hostility::kStalledFifo:
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
      EXPECT_EQ(console_.find("Opening port"), std::string::npos) << console_;
      break;
    case Hostility::kRewrittenFile:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                              comparing() + "The eeprom was not corrupted\n" + kClosing);
      EXPECT_TRUE(lines.vpp_switched_on) << lines.all;
      break;
    case Hostility::kKeystrokeStream:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_GE(console_.size(), kClosing.size());
      EXPECT_EQ(console_.substr(console_.size() - kClosing.size()), kClosing) << console_;
      break;
  }
  if (hostility == Hostility::kRewrittenFile || hostility == Hostility::kKeystrokeStream) {
    EXPECT_TRUE(lines.ended_with_both_on) << lines.all;
    ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  } else {
    // The port was never opened: not one modem-line request, and the radio saw nothing.
    EXPECT_EQ(lines.all, "");
    EXPECT_EQ(read_text(dir_ / "radio.log").find("line in use"), std::string::npos);
  }
  if (hostility == Hostility::kRewrittenFile) {
    EXPECT_TRUE(flash() == image(sample_records_)) << "the flash is not the file as checked";
  }
  EXPECT_EQ(keyboard.settings(), terminal_before);
}

std::string hostility_name(const ::testing::TestParamInfo<Hostility>& info) {
  static const char* const names[] = {"dev_zero", "directory", "stalled_fifo",
                                      "file_rewritten_during_the_run", "yes_into_stdin"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput,
                         ::testing::Values(Hostility::kDevZero, Hostility::kDirectory,
                                           Hostility::kStalledFifo, Hostility::kRewrittenFile,
                                           Hostility::kKeystrokeStream),
                         hostility_name);

// ---- A signal ends a long wait at once ----

struct LongWait {
  const char* name;
  const char* console;  // what radprog has written when the signal comes
  const char* rest;     // what follows it: the wait cut short, and the end
};

class SignalInALongWait : public EndToEnd, public ::testing::WithParamInterface<LongWait> {};

TEST_P(SignalInALongWait, EndsItAndTheRunAtOnce) {
  const LongWait& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, environment);
  close(null_fd);
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(60), [&](const std::string& t) {
    return t.find(row.console) != std::string::npos;
  }));
  ASSERT_EQ(kill(radprog_.pid(), SIGTERM), 0);
  const auto signalled = Clock::now();
  EXPECT_EQ(finish_radprog(), 0);
  // The pause had more than 4 s to go: a run that sat it out would take that long. (The
  // watchdog wait's 9-tick steps are checked for in virtual time by the scenario tests.)
  EXPECT_LT(Clock::now() - signalled, seconds(2));
  // Dots that came before the signal, then the rest: no access code after the watchdog
  // wait, no comparison after the pause.
  std::string tail = console_.substr(console_.find(row.console) + std::strlen(row.console));
  tail.erase(0, tail.find_first_not_of('.'));
  EXPECT_EQ(tail, std::string(row.rest) + kBeware + kClosing) << console_;
  EXPECT_TRUE(line_requests(dir_ / "lines.log", slave_path_).ended_with_both_on);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "loader: access code accepted"), row.rest[0] == '\r' ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SignalInALongWait,
    ::testing::Values(
        LongWait{"watchdog_wait", "Waiting out a couple of watchdog intervals.",
                 "\r                                                                              "
                 "\rProgramming cancelled.\n"},
        LongWait{"pause_after_the_flashing", "Turning off power with rts and dtr\n", ""}),
    [](const ::testing::TestParamInfo<LongWait>& info) { return std::string(info.param.name); });

// ---- The run log at the end: nothing there waits without bound ----

// A FIFO nobody reads is never opened; a lock another process holds is given up after its
// bound. Either is said, and the terminal is back before the log is even looked at: once the
// port is closed ("Closing down port COM1"), the terminal is the user's again.
enum class Obstacle {
  kFifo,          // a FIFO nobody reads
  kLockHeld,      // a regular file whose lock this test holds
  kLinkToAFile,   // in a folder anyone may write in, another user's link to a private file
  kLinkOnTheWay,  // there, a link to a folder on the way to the log
};

struct LogObstacle {
  const char* name;
  Obstacle obstacle;
  const char* why;  // what the note says after "cannot write LOG: " (DIR: the scratch folder)
};

void PrintTo(const LogObstacle& row, std::ostream* out) { *out << row.name; }

class RunLogObstacle : public EndToEnd, public ::testing::WithParamInterface<LogObstacle> {};

TEST_P(RunLogObstacle, NeverHoldsTheEndAndTheTerminalIsBackFirst) {
  const LogObstacle& row = GetParam();
  Keyboard keyboard;
  ASSERT_GE(keyboard.slave(), 0);
  const std::string terminal_before = keyboard.settings();
  fs::path log = dir_ / "runs.jsonl";
  const fs::path shared = dir_ / "shared";
  const fs::path secret = dir_ / "secret";  // what a link would lead the log into
  const fs::path private_folder = dir_ / "private";
  int holder = -1;
  switch (row.obstacle) {
    case Obstacle::kFifo:
      ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
      break;
    case Obstacle::kLockHeld:
      write_bytes(log, "{}\n");
      holder = open(log.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
      break;
    case Obstacle::kLinkToAFile:
    case Obstacle::kLinkOnTheWay: {
      write_bytes(secret, "secret\n");
      ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
      ASSERT_TRUE(fs::create_directory(private_folder));
      ASSERT_TRUE(fs::create_directory(shared));
      ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
      const bool to_file = row.obstacle == Obstacle::kLinkToAFile;
      const fs::path link = shared / (to_file ? "runs.jsonl" : "logs");
      ASSERT_EQ(symlink((to_file ? secret : private_folder).c_str(), link.c_str()), 0);
      if (geteuid() == 0) {  // made by another user
        ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
      }
      log = to_file ? link : link / "runs.jsonl";
      break;
    }
  }
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  start_radprog(RADPROG_SAMPLE_HEX, keyboard.slave(), {}, {"RADPROG_RUN_LOG=" + log.string()});
  // A keystroke once the copy is saved cancels the run (the end is the same however far the
  // run got).
  const std::string saved = "Current personality information has been saved\n";
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(20), [&](const std::string& t) {
    return t.find(saved) != std::string::npos;
  })) << console_;
  ASSERT_TRUE(keyboard.type("k"));
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(20), [](const std::string& t) {
    return t.find(kClosing) != std::string::npos;
  })) << console_;
  EXPECT_EQ(keyboard.settings(), terminal_before) << "the terminal is still raw at the end";
  EXPECT_EQ(finish_radprog(seconds(20)), 0);
  if (holder >= 0) close(holder);
  std::string why = row.why;
  if (why.rfind("DIR", 0) == 0) why.replace(0, 3, dir_.string());
  EXPECT_NE(read_text(dir_ / "radprog.err")
                .find("radprog: the run log was not written: cannot write " + log.string() + ": " +
                      why + "\n"),
            std::string::npos)
      << read_text(dir_ / "radprog.err");
  if (row.obstacle == Obstacle::kLockHeld) {
    EXPECT_EQ(read_text(log), "{}\n");
  }
  if (row.obstacle == Obstacle::kLinkToAFile || row.obstacle == Obstacle::kLinkOnTheWay) {
    EXPECT_EQ(read_text(secret), "secret\n") << "the log followed the link";
    EXPECT_TRUE(fs::is_empty(private_folder)) << "the log followed the link";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, RunLogObstacle,
    ::testing::Values(
        LogObstacle{"fifo_nobody_reads", Obstacle::kFifo,
                    "it is a FIFO, and only a regular file or a new name is written"},
        LogObstacle{"lock_held_by_another_process", Obstacle::kLockHeld,
                    "another process has held its lock for 2 s"},
        LogObstacle{"another_users_link_to_a_private_file", Obstacle::kLinkToAFile,
                    "it is a symbolic link, and only a regular file or a new name is written"},
        LogObstacle{"link_to_a_folder_on_the_way", Obstacle::kLinkOnTheWay,
                    "DIR/shared/logs is a symbolic link, and no link on the way is followed"}),
    [](const ::testing::TestParamInfo<LogObstacle>& info) { return std::string(info.param.name); });

// ---- The exit at once leaves the run's whole account ----

// SIGINT, then SIGTERM during the watchdog wait with a copy saved: the restore command, the
// result line last, and the run log's line, prepared before and appended by the exit in one
// write; with the log's lock held by another process it is appended all the same, and said;
// a log that cannot be opened is said, and the rest stays.
enum class AtOnceLog { kPlain, kLockHeld, kFifo };

struct ExitAtOnceRow {
  const char* name;
  AtOnceLog log;
};

void PrintTo(const ExitAtOnceRow& row, std::ostream* out) { *out << row.name; }

class ExitAtOnceLog : public EndToEnd, public ::testing::WithParamInterface<ExitAtOnceRow> {};

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

TEST_P(ExitAtOnceLog, LeavesTheRestoreCommandTheLogsLineAndTheResultLine) {
  const ExitAtOnceRow& row = GetParam();
  const fs::path log = dir_ / "runs.jsonl";
  int holder = -1;
  if (row.log == AtOnceLog::kLockHeld) {
    write_bytes(log, "{}\n");
    holder = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
  }
  if (row.log == AtOnceLog::kFifo) {
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  }
  const std::string started = utc_now_text();
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, {"RADPROG_RUN_LOG=" + log.string()});
  close(null_fd);
  const std::string wait = "Waiting out a couple of watchdog intervals.";
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(60), [&](const std::string& t) {
    return t.find(wait) != std::string::npos;
  })) << console_;
  // Both pending while radprog is stopped: SIGINT is delivered first, SIGTERM is the second.
  const pid_t radprog = radprog_.pid();
  kill(radprog, SIGSTOP);
  kill(radprog, SIGINT);
  kill(radprog, SIGTERM);
  kill(radprog, SIGCONT);
  EXPECT_EQ(finish_radprog(seconds(20)), 128 + SIGTERM);
  if (holder >= 0) close(holder);
  const std::string errors = read_text(dir_ / "radprog.err");

  const std::string result = test_support::result_line(errors);
  EXPECT_EQ(result.rfind("radprog: result: cancelled: cancelled after Vpp went on: ", 0), 0u)
      << errors;
  EXPECT_TRUE(ends_with(result, " (SIGINT, then SIGTERM: exited at once)")) << errors;
  const std::string restore = " radprog-personality restore '";
  const std::size_t restore_at = errors.find(restore, errors.find("radprog: to restore it: "));
  ASSERT_NE(restore_at, std::string::npos) << errors;
  const std::size_t path_at = restore_at + restore.size();
  const std::string copy = errors.substr(path_at, errors.find('\'', path_at) - path_at);
  EXPECT_TRUE(fs::is_regular_file(copy)) << copy;

  if (row.log == AtOnceLog::kFifo) {
    EXPECT_NE(errors.find("radprog: the run log was not written: cannot write " + log.string() +
                          ": it is a FIFO, and only a regular file or a new name is written\n"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(fs::is_fifo(log));
    return;
  }
  const std::string lock_note =
      "radprog: the run log's lock was held by another process: its line was appended without "
      "it\n";
  EXPECT_EQ(errors.find(lock_note) != std::string::npos, row.log == AtOnceLog::kLockHeld)
      << errors;
  std::string text = read_text(log);
  if (row.log == AtOnceLog::kLockHeld) {
    ASSERT_EQ(text.rfind("{}\n", 0), 0u) << text;
    text.erase(0, 3);
  }
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
  test_support::JsonValue line;
  std::string error;
  ASSERT_TRUE(test_support::parse_strict_json(text, &line, &error)) << error << ": " << text;
  auto value = [&](const char* name) {
    const test_support::JsonValue* member = line.member(name);
    return member != nullptr ? member->text : "<absent>";
  };
  EXPECT_EQ(value("result"), "cancelled");
  EXPECT_EQ(value("exit_code"), "143");
  EXPECT_EQ(value("abort_cause"), "SIGINT, then SIGTERM: exited at once");
  EXPECT_EQ(value("personality_copy"), copy);
  // The end is the exit's, in the same form as the start.
  const std::string end = value("end");
  EXPECT_EQ(end.size(), 20u) << end;
  EXPECT_TRUE(value("start") <= end && started <= end && end <= utc_now_text()) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Logs, ExitAtOnceLog,
    ::testing::Values(ExitAtOnceRow{"log", AtOnceLog::kPlain},
                      ExitAtOnceRow{"lock_held_by_another_process", AtOnceLog::kLockHeld},
                      ExitAtOnceRow{"fifo_as_the_log", AtOnceLog::kFifo}),
    [](const ::testing::TestParamInfo<ExitAtOnceRow>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace e2e
