// The built radprog-check on pseudo-terminals, in real time: a loopback helper in this
// process that echoes the line (or drops some of it), the lines check answered through a
// pipe and ended by a signal, and the radio check against radiosim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/console_texts.h"
#include "tests/support/invariants.h"
#include "tests/support/processes.h"

namespace {

using std::chrono::seconds;
using test_support::Child;
using test_support::Pipe;
using test_support::read_text;

// The master side of a pseudo-terminal that sends back what the program writes to the
// slave, dropping every n-th byte when told, until it is let go of.
class LoopbackHelper {
 public:
  explicit LoopbackHelper(int drop_every = 0) : drop_every_(drop_every) {
    master_ = test_support::open_pty(O_NONBLOCK, &slave_path_);
    if (master_ >= 0) thread_ = std::thread([this] { echo(); });
  }
  ~LoopbackHelper() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
  }
  const std::string& slave_path() const { return slave_path_; }
  int bytes_seen() const { return seen_; }

 private:
  void echo() {
    while (!stop_) {
      pollfd p = {master_, POLLIN, 0};
      // Before the program opens the slave the master only hangs up: look again shortly.
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
        if (p.revents & POLLHUP) usleep(5000);
        continue;
      }
      unsigned char buffer[512];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) continue;
      std::string back;
      for (ssize_t i = 0; i < got; ++i) {
        ++seen_;
        if (drop_every_ > 0 && seen_ % drop_every_ == 0) continue;
        back += static_cast<char>(buffer[i]);
      }
      test_support::write_all(master_, back.data(), back.size());
    }
  }

  int drop_every_;
  int master_ = -1;
  std::string slave_path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

struct CheckRun {
  int exit_code = -1;
  std::string console;
  std::string errors;
};

// radprog-check with `args` on `line` as COM1, standard input `in` (-1: /dev/null), until
// it ends; `during`, when given, runs once the console shows `when`.
template <typename During>
CheckRun run_check(const std::string& line, const std::vector<std::string>& args, int in,
                   const std::string& when, During during) {
  char folder[] = "/tmp/radprog-check-e2e-XXXXXX";
  CheckRun run;
  if (mkdtemp(folder) == nullptr) return run;
  const std::string errors = std::string(folder) + "/err";
  std::vector<std::string> argv = {RADPROG_CHECK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Pipe out;
  Child check;
  check.start(argv, in, out.write_end(), errors, {"RADPROG_COM1=" + line, "RADPROG_TRACE"});
  out.close_write();
  if (!when.empty()) {
    test_support::read_until(out.read_end(), &run.console, seconds(30), [&](const std::string& t) {
      return t.find(when) != std::string::npos;
    });
    during(check.pid());
  }
  test_support::read_until(out.read_end(), &run.console, seconds(60),
                           [](const std::string&) { return false; });
  const int status = check.wait(seconds(10));
  run.exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.errors = read_text(errors);
  unlink(errors.c_str());
  rmdir(folder);
  return run;
}

CheckRun run_check(const std::string& line, const std::vector<std::string>& args, int in = -1) {
  return run_check(line, args, in, "", [](pid_t) {});
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CheckEndToEnd, LoopbackThroughAnEchoingLinePasses) {
  LoopbackHelper helper;
  ASSERT_NE(helper.slave_path(), "");
  const CheckRun run = run_check(helper.slave_path(), {"loopback", "/38400"});
  EXPECT_EQ(run.exit_code, 0) << run.console << run.errors;
  EXPECT_TRUE(contains(run.console, "The pattern came back whole: 256 bytes at 38400 bit/s.\n"))
      << run.console;
  EXPECT_TRUE(contains(run.console, "Round trip: the first byte back within "));
  // A pseudo-terminal counts no breaks.
  EXPECT_TRUE(
      contains(run.console, "A break was sent; this port cannot show whether it came back.\n"));
  EXPECT_TRUE(ends_with(run.console, "Loopback check passed.\nClosing down port COM1\n"));
  EXPECT_EQ(helper.bytes_seen(), 256 + 2);  // the pattern and the shutdown's "G9"
  EXPECT_EQ(test_support::notes_before_result(run.errors), "");
}

TEST(CheckEndToEnd, LoopbackThroughALineThatDropsBytesFails) {
  LoopbackHelper helper(/*drop_every=*/100);
  ASSERT_NE(helper.slave_path(), "");
  const CheckRun run = run_check(helper.slave_path(), {"loopback"});
  EXPECT_EQ(run.exit_code, 1) << run.console << run.errors;
  EXPECT_TRUE(contains(run.console,
                       "The pattern did not come back whole: 254 of 256 bytes came back, the first "
                       "wrong one is byte 100 "))
      << run.console;
  EXPECT_TRUE(ends_with(run.console,
                        "Flashing must not be tried until this is mended.\n"
                        "Closing down port COM1\n"));
}

// The answers come through a pipe; the input lines cannot be seen on a pseudo-terminal.
TEST(CheckEndToEnd, LinesAnsweredThroughAPipeAndEndedByTheirEnd) {
  struct Case {
    const char* input;
    int exit_code;
    const char* says;
  };
  for (const Case& c : {Case{"y\ny\ny\ny\n", 0,
                             "Verdict: the cable switches Vpp as radprog "
                             "expects.\nLines check passed.\n"},
                        Case{"ynyn", 1, "Verdict: the cable is inverted"},
                        Case{"y", 2, "\nThe check was stopped.\n"}}) {
    SCOPED_TRACE(c.input);
    LoopbackHelper helper;
    Pipe in;
    test_support::write_all(in.write_end(), c.input, std::string(c.input).size());
    in.close_write();
    const CheckRun run = run_check(helper.slave_path(), {"lines"}, in.read_end());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.console << run.errors;
    EXPECT_TRUE(contains(run.console, "  input lines: this port does not show them\n"));
    EXPECT_TRUE(contains(run.console, c.says)) << run.console;
    EXPECT_TRUE(ends_with(run.console, "Closing down port COM1\n"));
  }
}

TEST(CheckEndToEnd, ASignalAtAPromptEndsThroughTheShutdown) {
  LoopbackHelper helper;
  Pipe in;  // kept open, never written: the check waits for an answer
  const CheckRun run =
      run_check(helper.slave_path(), {"lines"}, in.read_end(), "Vpp must be OFF. Is it? (y/n/s) ",
                [](pid_t pid) { kill(pid, SIGTERM); });
  EXPECT_EQ(run.exit_code, 2) << run.console << run.errors;
  EXPECT_TRUE(ends_with(run.console, "\nThe check was stopped.\nClosing down port COM1\n"))
      << run.console;
  EXPECT_TRUE(contains(run.errors, "SIGTERM")) << run.errors;
}

// On radiosim's pseudo-terminal and on its RFC 2217 server, where the radio model sees RTS
// and DTR: they never go off, so the model never sees Vpp on.
TEST(CheckEndToEnd, RadioIdentifiedByRadiosimWithTheLinesOn) {
  for (bool rfc2217 : {false, true}) {
    SCOPED_TRACE(rfc2217 ? "RFC 2217" : "pseudo-terminal");
    const std::string log = test_support::scratch_path(rfc2217 ? "radio-rfc2217.log" : "radio.log");
    std::vector<std::string> argv = {RADIOSIM_PATH, "--unpaced", "--log", log};
    if (rfc2217) argv.insert(argv.end(), {"--rfc2217", "0"});
    Child radiosim;
    const std::string line =
        test_support::start_radiosim(&radiosim, argv, "/dev/null", {"RADPROG_ACCESS_CODE"});
    ASSERT_NE(line, "");
    const CheckRun run = run_check(line, {"radio", "read"});
    EXPECT_EQ(run.exit_code, 0) << run.console << run.errors;
    EXPECT_TRUE(contains(run.console, "\nRadio: revision "));
    EXPECT_TRUE(contains(run.console, "The two reads of the personality agree ("));
    EXPECT_TRUE(ends_with(run.console, "Radio check passed.\nClosing down port COM1\n"));
    const int status = radiosim.wait(seconds(10));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string radio_log = read_text(log);
    EXPECT_TRUE(contains(radio_log, "firmware: G9")) << radio_log;
    EXPECT_FALSE(contains(radio_log, "vpp on")) << radio_log;
  }
}

// radiosim as a bench, one radio after another on the same pseudo-terminal: each check is a
// connection of its own; SIGUSR1 takes the radio off the line (the check finds none and is
// stopped after its first wake-up cycle) and SIGUSR2 puts a new one on.
TEST(CheckEndToEnd, RadiosimTakesItsRadioAwayAndPutsANewOneOn) {
  const std::string log = test_support::scratch_path("radio-bench.log");
  Child radiosim;
  const std::string line = test_support::start_radiosim(
      &radiosim, {RADIOSIM_PATH, "--unpaced", "--connections", "3", "--log", log}, "/dev/null",
      {"RADPROG_ACCESS_CODE"});
  ASSERT_NE(line, "");
  const std::string awake = "Radio is in programming mode";
  CheckRun run = run_check(line, {"radio"});
  EXPECT_EQ(run.exit_code, 0) << run.console << run.errors;

  kill(radiosim.pid(), SIGUSR1);
  run = run_check(line, {"radio"}, -1, "Can not wake up radio",
                  [](pid_t check) { kill(check, SIGTERM); });
  EXPECT_EQ(run.exit_code, 2) << run.console << run.errors;
  EXPECT_FALSE(contains(run.console, awake)) << run.console;

  kill(radiosim.pid(), SIGUSR2);
  run = run_check(line, {"radio"});
  EXPECT_EQ(run.exit_code, 0) << run.console << run.errors;
  EXPECT_TRUE(contains(run.console, awake));

  // The third connection was the last.
  const int status = radiosim.wait(seconds(10));
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string radio_log = read_text(log);
  const std::size_t away = radio_log.find("radiosim: radio taken off the line\n");
  const std::size_t back = radio_log.find("radiosim: a new radio on the line\n");
  ASSERT_NE(away, std::string::npos) << radio_log;
  ASSERT_NE(back, std::string::npos) << radio_log;
  EXPECT_LT(away, back);
  EXPECT_NE(radio_log.find("radiosim: connection 3\n"), std::string::npos) << radio_log;
  // Off the line the radio heard nothing: no service command between the two.
  EXPECT_EQ(radio_log.substr(away, back - away).find("firmware:"), std::string::npos) << radio_log;
  int woken = 0;
  for (std::size_t at = radio_log.find("firmware: U -> >"); at != std::string::npos;
       at = radio_log.find("firmware: U -> >", at + 1)) {
    ++woken;
  }
  EXPECT_EQ(woken, 2) << radio_log;
  unlink(log.c_str());
}

// A network port shows the input lines from its server's modem-state notices: radiosim's
// port with a plug that loops RTS to CTS and DTR to DSR, and without one (all lines off).
// No meter: the plug alone is judged.
TEST(CheckEndToEnd, OverRfc2217TheInputLinesComeFromTheServersNotices) {
  struct Case {
    bool plug;
    int exit_code;
    std::vector<std::string> says;
  };
  for (const Case& c :
       {Case{true,
             0,
             {"Step 1 of 4: RTS off, DTR on\n  input lines: CTS off, DSR on, DCD off, RI off\n",
              "Step 2 of 4: RTS off, DTR off\n  input lines: CTS off, DSR off, DCD off, RI off\n",
              "Step 3 of 4: RTS on, DTR off\n  input lines: CTS on, DSR off, DCD off, RI off\n",
              "Step 4 of 4: RTS on, DTR on\n  input lines: CTS on, DSR on, DCD off, RI off\n",
              "Plug: CTS follows RTS and DSR follows DTR: both lines reach the plug.\n"
              "Lines check passed.\n"}},
        Case{false,
             2,
             {"Step 4 of 4: RTS on, DTR on\n  input lines: CTS off, DSR off, DCD off, RI off\n",
              "The input lines did not change.\nNothing could be checked.\n"}}}) {
    SCOPED_TRACE(c.plug ? "loop plug" : "no plug");
    std::vector<std::string> argv = {RADIOSIM_PATH, "--unpaced", "--rfc2217", "0"};
    if (c.plug) argv.push_back("--loop-lines");
    Child radiosim;
    const std::string line =
        test_support::start_radiosim(&radiosim, argv, "/dev/null", {"RADPROG_ACCESS_CODE"});
    ASSERT_NE(line, "");
    Pipe in;
    test_support::write_all(in.write_end(), "ssss", 4);
    in.close_write();
    const CheckRun run = run_check(line, {"lines"}, in.read_end());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.console << run.errors;
    for (const std::string& text : c.says) EXPECT_TRUE(contains(run.console, text)) << run.console;
    EXPECT_TRUE(ends_with(run.console, "Closing down port COM1\n")) << run.console;
  }
}

}  // namespace
