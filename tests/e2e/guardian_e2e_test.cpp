// The guardian: RTS and DTR on after any death of radprog or its companion, a terminal
// hang-up, and a guardian reaped by a normal end or killed on its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/timing_table.h"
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

// ---- The guardian: RTS and DTR on after any death of radprog ----

// The modem-line requests in the log that process `pid` made, with the device and the
// request as the log gives them ("<device> on RTS DTR").
std::string requests_by(const fs::path& log, pid_t pid) {
  const std::string tail = " by " + std::to_string(pid);
  std::string requests;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) {
    if (ends_with(line, tail)) requests += line.substr(0, line.size() - tail.size()) + "\n";
  }
  return requests;
}

// What the guardian of a killed radprog (or of `program`) says on standard error.
std::string guardian_note(pid_t radprog, const std::string& device,
                          const std::string& program = "radprog") {
  return program + ": " + program + " (process " + std::to_string(radprog) +
         ") ended without closing " + device + ": its guardian set RTS and DTR on (Vpp off)\n";
}

enum class Phase { kBackup, kWatchdogWait, kErase, kRecords, kPauseAfterFlashing, kRestore };

struct Kill {
  const char* name;
  Phase phase;
  bool whole_group;  // kill -9 of radprog's process group, not of radprog alone
};

class GuardianFixture : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // Orphans come to this process: a guardian that radprog did not reap stays visible here
    // as a zombie instead of being reaped by init at once.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // The one guardian of the running radprog.
  pid_t guardian_of(pid_t radprog) {
    const std::vector<pid_t> guardians = test_support::children_named(radprog, "radprog-guard");
    EXPECT_EQ(guardians.size(), 1u) << "radprog has no guardian, or more than one";
    return guardians.empty() ? -1 : guardians[0];
  }

  // Reads the console until it holds `text`.
  bool console_shows(const std::string& text) {
    return read_until(output_.read_end(), &console_, seconds(60),
                      [&](const std::string& t) { return t.find(text) != std::string::npos; }) &&
           console_.find(text) != std::string::npos;
  }
};

class GuardianTest : public GuardianFixture, public ::testing::WithParamInterface<Kill> {};

TEST_P(GuardianTest, SigkillLeavesTheGuardianToSetRtsAndDtrOn) {
  const Kill& row = GetParam();
  std::vector<std::string> radio;
  if (row.phase == Phase::kErase) radio = {"--slow-erase", "5"};
  if (row.phase == Phase::kRecords) radio = {"--paced"};
  if (row.phase == Phase::kRestore) radio = {"--corrupt", "10"};
  ASSERT_NO_FATAL_FAILURE(start_radiosim(radio));
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, environment);
  close(null_fd);
  const pid_t radprog = radprog_.pid();

  switch (row.phase) {
    case Phase::kBackup:
      ASSERT_TRUE(console_shows("Saving current personality")) << console_;
      break;
    case Phase::kWatchdogWait:
      ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
      break;
    case Phase::kErase:
      ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: erase", seconds(40)));
      break;
    case Phase::kRecords:
      ASSERT_TRUE(wait_for_line_in(dir_ / "radio.log", "loader: record 10 ", seconds(60)));
      break;
    case Phase::kPauseAfterFlashing:
      ASSERT_TRUE(console_shows("Turning off power with rts and dtr\n")) << console_;
      break;
    case Phase::kRestore:
      ASSERT_TRUE(console_shows("Reprogramming current personality")) << console_;
      break;
  }
  const pid_t guardian = guardian_of(radprog);
  ASSERT_GT(guardian, 0);
  ASSERT_EQ(kill(row.whole_group ? -radprog : radprog, SIGKILL), 0);
  const int status = radprog_.wait(seconds(5));
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(test_support::process_ends(guardian, seconds(5))) << "the guardian stayed";
  waitpid(guardian, nullptr, WNOHANG);  // it came to this process

  // The guardian asked for RTS and DTR on once, after the death, and never before.
  EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), slave_path_ + " on RTS DTR\n");
  const std::string errors = read_text(dir_ / "radprog.err");
  EXPECT_TRUE(ends_with(errors, guardian_note(radprog, slave_path_))) << errors;
  if (row.phase != Phase::kBackup) {
    EXPECT_TRUE(line_requests(dir_ / "lines.log", slave_path_).vpp_switched_on);
  }
  // The line is free: radiosim sees it closed.
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, GuardianTest,
    ::testing::Values(Kill{"backup", Phase::kBackup, false},
                      Kill{"watchdog_wait", Phase::kWatchdogWait, false},
                      Kill{"erase", Phase::kErase, false}, Kill{"records", Phase::kRecords, false},
                      Kill{"pause_after_the_flashing", Phase::kPauseAfterFlashing, false},
                      Kill{"restore", Phase::kRestore, false},
                      Kill{"process_group_in_the_watchdog_wait", Phase::kWatchdogWait, true}),
    [](const ::testing::TestParamInfo<Kill>& info) { return std::string(info.param.name); });

TEST_F(GuardianFixture, RadprogPersonalityIsGuardedToo) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--paced"}));  // a download that lasts
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_COM1=" + slave_path_);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  radprog_.start({RADPROG_PERSONALITY_PATH, "save", (dir_ / "copy.bin").string()}, null_fd,
                 output_.write_end(), (dir_ / "radprog.err").string(), environment);
  close(null_fd);
  output_.close_write();
  ASSERT_TRUE(console_shows("Saving current personality")) << console_;
  const pid_t companion = radprog_.pid();
  const pid_t guardian = guardian_of(companion);
  ASSERT_GT(guardian, 0);
  ASSERT_EQ(kill(companion, SIGKILL), 0);
  const int status = radprog_.wait(seconds(5));
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(test_support::process_ends(guardian, seconds(5)));
  waitpid(guardian, nullptr, WNOHANG);
  EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), slave_path_ + " on RTS DTR\n");
  EXPECT_EQ(read_text(dir_ / "radprog.err"),
            guardian_note(companion, slave_path_, "radprog-personality"));
  EXPECT_FALSE(fs::exists(dir_ / "copy.bin"));
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

struct HangUp {
  const char* name;
  bool nohup;  // SIGHUP ignored from the start: the run goes on, and is then killed
};

class TerminalClosedTest : public GuardianFixture, public ::testing::WithParamInterface<HangUp> {};

TEST_P(TerminalClosedTest, TheGuardianOutlivesTheHangUp) {
  const HangUp& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  std::string terminal_path;
  int master = test_support::open_pty(0, &terminal_path);
  ASSERT_GE(master, 0);
  const int terminal = open(terminal_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  // radprog leads the terminal's session, as a login shell's job would.
  radprog_.lead_session();
  start_radprog(RADPROG_SAMPLE_HEX, terminal, {}, environment, row.nohup ? "trap '' HUP" : "");
  close(terminal);
  const pid_t radprog = radprog_.pid();
  ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
  const pid_t guardian = guardian_of(radprog);
  ASSERT_GT(guardian, 0);
  close(master);  // the terminal goes: the kernel hangs up radprog's session

  if (!row.nohup) {
    // SIGHUP asks the run to end: the watchdog wait stops, and radprog gives its word.
    EXPECT_EQ(finish_radprog(), 0);
    EXPECT_TRUE(ends_with(console_, "Programming cancelled.\n" + kBeware + kClosing)) << console_;
    EXPECT_EQ(read_text("/proc/" + std::to_string(guardian) + "/stat"), "") << "not reaped";
    EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), "");
    EXPECT_TRUE(line_requests(dir_ / "lines.log", slave_path_).ended_with_both_on);
  } else {
    // The run goes on without its terminal; then it is killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(test_support::children_named(radprog, "radprog-guard").size(), 1u);
    ASSERT_EQ(kill(radprog, SIGKILL), 0);
    const int status = radprog_.wait(seconds(5));
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(test_support::process_ends(guardian, seconds(5)));
    waitpid(guardian, nullptr, WNOHANG);
    EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), slave_path_ + " on RTS DTR\n");
    EXPECT_TRUE(ends_with(read_text(dir_ / "radprog.err"), guardian_note(radprog, slave_path_)));
  }
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalClosedTest,
                         ::testing::Values(HangUp{"hang_up", false},
                                           HangUp{"hang_up_under_nohup_then_sigkill", true}),
                         [](const ::testing::TestParamInfo<HangUp>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(GuardianFixture, ANormalEndReapsAQuietGuardian) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, line_log_environment());
  close(null_fd);
  ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
  const pid_t guardian = guardian_of(radprog_.pid());
  ASSERT_GT(guardian, 0);
  EXPECT_EQ(finish_radprog(), 0);
  EXPECT_TRUE(ends_with(console_, "The eeprom was not corrupted\n" + kClosing)) << console_;
  // Reaped by radprog before it ended: not even a zombie is left for this process.
  EXPECT_EQ(read_text("/proc/" + std::to_string(guardian) + "/stat"), "");
  EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), "");
  expect_only_the_copy_noted();
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

TEST_F(GuardianFixture, AKilledGuardianIsSaidAtOnceAndTheRunEndsNormally) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, line_log_environment());
  close(null_fd);
  ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
  const pid_t guardian = guardian_of(radprog_.pid());
  ASSERT_GT(guardian, 0);
  ASSERT_EQ(kill(guardian, SIGKILL), 0);
  EXPECT_TRUE(test_support::process_ends(guardian, seconds(5)));
  // Said while the run goes on, not at its end.
  const std::string note = "radprog: the guardian of " + slave_path_ +
                           " ended (killed by signal 9): a SIGKILL now would leave Vpp as it was\n";
  EXPECT_TRUE(wait_for_line_in(dir_ / "radprog.err", note.substr(0, note.size() - 1), seconds(5)));
  EXPECT_EQ(finish_radprog(), 0);
  EXPECT_EQ(console_, up_to_erase() + programming(sample_records_) + programmed() + awake() +
                          comparing() + "The eeprom was not corrupted\n" + kClosing);
  EXPECT_EQ(read_text("/proc/" + std::to_string(guardian) + "/stat"), "");
  const std::vector<fs::path> files = copy_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "radprog.err")),
            "radprog: the personality is saved in " + files[0].string() + "\n" + note);
  EXPECT_TRUE(line_requests(dir_ / "lines.log", slave_path_).ended_with_both_on);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(flash() == image(sample_records_)) << "the radio's flash differs from the file";
}

// The tick number of a trace event line.
long tick_of(const std::string& line) {
  double ms = 0;
  long tick = -1;
  return std::sscanf(line.c_str(), " %lf ms %ld ticks", &ms, &tick) == 2 ? tick : -1;
}

// The tick of the first event of `trace` that starts with `event`, -1 when none does.
long first_tick(const std::string& trace, const std::string& event) {
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (test_support::trace_event(line).compare(0, event.size(), event) == 0) return tick_of(line);
  }
  return -1;
}

// A guardian slowed on purpose, a second to start and a second to end (the preloaded
// library holds its first call and its exit), moves no tick the radio sees: the pause after
// the open counts from the lines, and the close is followed by its line in the same tick.
TEST_F(GuardianFixture, ASlowGuardianMovesNoTickOfTheOpenOrTheClose) {
  const fs::path trace_path = dir_ / "trace.txt";
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  std::vector<std::string> environment = line_log_environment();
  environment.push_back("RADPROG_TRACE=" + trace_path.string());
  environment.push_back("RADPROG_TEST_GUARDIAN_START_MS=1000");
  environment.push_back("RADPROG_TEST_GUARDIAN_EXIT_MS=1000");
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, environment);
  close(null_fd);
  ASSERT_TRUE(console_shows("Waiting out a couple of watchdog intervals.")) << console_;
  const pid_t guardian = guardian_of(radprog_.pid());
  ASSERT_GT(guardian, 0);
  EXPECT_EQ(finish_radprog(), 0);
  EXPECT_TRUE(ends_with(console_, "The eeprom was not corrupted\n" + kClosing)) << console_;
  expect_only_the_copy_noted();
  // Reaped before radprog ended, however slow its end.
  EXPECT_EQ(read_text("/proc/" + std::to_string(guardian) + "/stat"), "");
  EXPECT_EQ(requests_by(dir_ / "lines.log", guardian), "");

  const std::string trace = read_text(trace_path);
  const long open = first_tick(trace, "OPEN COM1");
  const long first_u = first_tick(trace, "-> 55 ");
  const long g9 = first_tick(trace, "-> 47 39 ");
  const long closed = first_tick(trace, "CLOSE COM1");
  const long closing_line = first_tick(trace, "CONSOLE \"Closing down port COM1\\n\"");
  ASSERT_TRUE(open >= 0 && first_u >= 0 && g9 >= 0 && closed >= 0 && closing_line >= 0) << trace;
  for (const test_support::TimingRow& row : test_support::kTimingTable) {
    if (row.wait == test_support::Wait::kAfterOpen) {
      EXPECT_EQ(first_u - open, row.ticks);
    } else if (row.wait == test_support::Wait::kShutdown) {
      EXPECT_EQ(closed - g9, row.ticks);
    }
  }
  EXPECT_EQ(closing_line, closed) << "the close's line came in a later tick";
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

// No guardian (a fork refused, or one that never says it is ready): an attended run is told
// and flashes; a run with a give-up time ends before Vpp goes on, as without a backup.
struct NoGuardian {
  const char* name;
  const char* setting;  // what keeps the guardian from standing by
  const char* why;      // as the line gives it
  bool give_up;
};

class NoGuardianTest : public GuardianFixture, public ::testing::WithParamInterface<NoGuardian> {};

TEST_P(NoGuardianTest, IsSaidAndAnUnattendedRunLeavesVppOff) {
  const NoGuardian& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  std::vector<std::string> environment = line_log_environment();
  environment.push_back(row.setting);
  environment.push_back("RADPROG_PERSONALITY_DIR=off");
  if (row.give_up) environment.push_back("RADPROG_GIVE_UP=30");
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, environment);
  close(null_fd);
  const int code = finish_radprog();
  const std::string errors = read_text(dir_ / "radprog.err");
  const std::string missing = "radprog: no guardian for " + slave_path_ + " (" + row.why +
                              "): a SIGKILL now would leave Vpp as it was\n";
  EXPECT_NE(errors.find(missing), std::string::npos) << errors;
  const LineRequests lines = line_requests(dir_ / "lines.log", slave_path_);
  if (row.give_up) {
    EXPECT_EQ(code, 0);
    EXPECT_NE(errors.find("radprog: no guardian for the port, and RADPROG_GIVE_UP is set: the "
                          "radio is not flashed\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("radprog: result: untouched: cancelled before Vpp went on: the radio "
                          "was not touched (no guardian for the port)"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(lines.vpp_switched_on) << lines.all;
    EXPECT_TRUE(ends_with(console_, "Current personality information has been saved\n" + kClosing))
        << console_;
  } else {
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(lines.vpp_switched_on) << lines.all;
    EXPECT_TRUE(ends_with(console_, "The eeprom was not corrupted\n" + kClosing)) << console_;
  }
  EXPECT_TRUE(lines.ended_with_both_on) << lines.all;
  EXPECT_TRUE(test_support::children_named(radprog_.pid(), "radprog-guard").empty());
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NoGuardianTest,
    ::testing::Values(NoGuardian{"fork_refused", "RADPROG_TEST_FAIL_FORK=1",
                                 "Resource temporarily unavailable", false},
                      NoGuardian{"fork_refused_with_a_give_up_time", "RADPROG_TEST_FAIL_FORK=1",
                                 "Resource temporarily unavailable", true},
                      NoGuardian{"never_ready", "RADPROG_TEST_GUARDIAN_START_MS=4000",
                                 "Connection timed out", false},
                      NoGuardian{"never_ready_with_a_give_up_time",
                                 "RADPROG_TEST_GUARDIAN_START_MS=4000", "Connection timed out",
                                 true}),
    [](const ::testing::TestParamInfo<NoGuardian>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
