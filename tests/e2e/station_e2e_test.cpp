// radprog-station end to end: the built station runs the built radprog on several radiosims
// at once; each slot's events and result, the summary, the stops, plug and flash through a
// link that a test makes and removes, and the live table as a terminal receives it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/processes.h"

namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::Pipe;
using test_support::read_text;
using namespace std::chrono_literals;

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/radprog-station-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    station_.stop();
    for (auto& sim : sims_) sim->stop();
    if (HasFailure()) {
      std::fprintf(stderr, "station's output:\n%s\nstation's errors:\n%s\n", output_.c_str(),
                   read_text(dir_ / "station.err").c_str());
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A radiosim with `args`; returns its line's path.
  std::string radio(std::vector<std::string> args) {
    const std::string n = std::to_string(sims_.size());
    std::vector<std::string> argv = {RADIOSIM_PATH, "--unpaced", "--log",
                                     (dir_ / ("radio" + n + ".log")).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    sims_.push_back(std::make_unique<Child>());
    const std::string path = test_support::start_radiosim(
        sims_.back().get(), argv, (dir_ / ("radiosim" + n + ".err")).string(),
        {"RADPROG_ACCESS_CODE"});
    EXPECT_NE(path, "");
    return path;
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> settings = {"RADPROG_PERSONALITY_DIR=" + (dir_ / "copies").string(),
                                         "RADPROG_TRACE", "RADPROG_ACCESS_CODE", "RADPROG_GIVE_UP",
                                         "XDG_CONFIG_HOME=" + dir_.string()};
    settings.insert(settings.end(), extra_environment_.begin(), extra_environment_.end());
    return settings;
  }

  // The modem-line request log preloaded into the station and so into every program it
  // starts, its log in lines.log.
  void log_line_requests() {
    const char* asan = getenv("ASAN_OPTIONS");
    extra_environment_ = {
        std::string("LD_PRELOAD=") + LINE_REQUEST_LOG,
        "RADPROG_TEST_LINE_LOG=" + (dir_ / "lines.log").string(),
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  }

  // Reads the station's output until `text` has appeared `times` times in all.
  bool read_until_count(int fd, const std::string& text, int times,
                        test_support::Clock::duration limit) {
    return test_support::read_until(fd, &output_, limit, [&](const std::string& t) {
      return e2e::count_lines_with(t, text) >= times;
    });
  }

  void start(std::vector<std::string> args, int out) {
    std::vector<std::string> argv = {RADPROG_STATION_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    station_.start(argv, -1, out, (dir_ / "station.err").string(), environment());
  }

  // Runs the station to its end; its exit code, or -1 when it did not end within the bound.
  int run(std::vector<std::string> args) {
    Pipe out;
    start(args, out.write_end());
    out.close_write();
    test_support::read_until(out.read_end(), &output_, 120s,
                             [](const std::string&) { return false; });
    const int status = station_.wait(30s);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The value of each `slot NAME result WORD exit CODE` line, by slot.
  std::map<std::string, std::string> results() const {
    std::map<std::string, std::string> found;
    std::istringstream lines(output_);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string slot, name, kind;
      words >> slot >> name >> kind;
      if (slot != "slot" || kind != "result") continue;
      std::string rest;
      std::getline(words, rest);
      found[name] += (found[name].empty() ? "" : ";") + rest.substr(1);
    }
    return found;
  }

  fs::path dir_;
  std::vector<std::string> extra_environment_;
  std::vector<std::unique_ptr<Child>> sims_;
  Child station_;
  std::string output_;
};

std::string hex() { return RADPROG_SAMPLE_HEX; }

// Four radios at once, each its own kind of end; the summary names each one left with the
// restore command its radprog printed.
TEST_F(StationTest, EachSlotEndsAsItsRadioDoes) {
  const std::string sound = radio({});
  const std::string silent = radio({"--silent"});
  const std::string failing = radio({"--fail-record", "5"});
  test_support::write_bytes(dir_ / "eeprom-in.bin", e2e::distinct_eeprom());
  const std::string corrupt = radio(
      {"--eeprom", (dir_ / "eeprom-in.bin").string(), "--corrupt", "10", "--fail-restores", "10"});
  const int code = run({"--give-up", "3", hex(), "sound=" + sound, "silent=" + silent,
                        "failing=" + failing, "corrupt=" + corrupt});
  EXPECT_EQ(code, 1);
  const auto found = results();
  EXPECT_EQ(found.at("sound"), "programmed exit 0");
  EXPECT_EQ(found.at("silent"), "untouched exit 5");
  EXPECT_EQ(found.at("failing"), "failed exit 4");
  EXPECT_EQ(found.at("corrupt"), "unrestored exit 3");
  EXPECT_NE(output_.find("file " + hex() + " records 144 sha256 "), std::string::npos);
  EXPECT_NE(output_.find("slot sound progress 144/144\n"), std::string::npos);
  // Records are counted as they are sent: the failed one is the last.
  EXPECT_NE(output_.find("slot failing progress 5/144\n"), std::string::npos);
  EXPECT_EQ(output_.find("slot failing progress 6/144\n"), std::string::npos);
  for (const char* phase : {"backup", "watchdog", "zero", "erase", "program", "closing"}) {
    EXPECT_NE(output_.find("slot sound phase " + std::string(phase) + "\n"), std::string::npos)
        << phase;
  }
  EXPECT_NE(output_.find("slot corrupt phase restore\n"), std::string::npos);
  EXPECT_NE(output_.find("slot sound revision 129A\nslot sound size 6k\n"), std::string::npos);
  EXPECT_NE(output_.find("summary programmed 1 failed 3\n"), std::string::npos);
  EXPECT_NE(output_.find("left silent untouched " + silent + "\n"), std::string::npos);
  EXPECT_NE(output_.find("left failing failed " + failing + " restore: "), std::string::npos);
  // The corrupted radio's restore command, as its radprog gave it.
  const std::size_t left =
      output_.find("left corrupt unrestored " + corrupt + " restore: RADPROG_COM1=");
  ASSERT_NE(left, std::string::npos);
  EXPECT_NE(output_.find("radprog-personality restore ", left), std::string::npos);
  EXPECT_EQ(output_.find("left sound"), std::string::npos);
}

// A slot on a network serial server (RFC 2217) is a slot like any other.
TEST_F(StationTest, ANetworkSlot) {
  const std::string network = radio({"--rfc2217", "0"});
  ASSERT_EQ(network.rfind("rfc2217://127.0.0.1:", 0), 0u) << network;
  EXPECT_EQ(run({hex(), "net=" + network}), 0);
  EXPECT_EQ(results().at("net"), "programmed exit 0");
  EXPECT_NE(output_.find("slot net progress 144/144\n"), std::string::npos);
}

// --json: one object per event, the same events.
TEST_F(StationTest, JsonGivesOneObjectPerEvent) {
  const std::string sound = radio({});
  EXPECT_EQ(run({"--json", hex(), "a=" + sound}), 0);
  std::istringstream lines(output_);
  std::string line;
  int objects = 0;
  while (std::getline(lines, line)) {
    ++objects;
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  EXPECT_GT(objects, 150);
  EXPECT_NE(output_.find("{\"slot\":\"a\",\"event\":\"phase\",\"phase\":\"erase\"}\n"),
            std::string::npos);
  EXPECT_NE(output_.find("{\"slot\":\"a\",\"event\":\"progress\",\"done\":144,\"total\":144}\n"),
            std::string::npos);
  EXPECT_NE(
      output_.find("{\"slot\":\"a\",\"event\":\"result\",\"result\":\"programmed\",\"exit\":0}\n"),
      std::string::npos);
  EXPECT_NE(output_.find("{\"event\":\"summary\",\"programmed\":1,\"failed\":0}\n"),
            std::string::npos);
}

// RADPROG_TRACE set for the station: each run writes a trace of its own, FILE.NAME.N, named
// in its events; the station and the probes write none, so no run's trace is emptied.
// The trace asked for in the environment or in the user's configuration file alike.
class StationTraceTest : public StationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StationTraceTest, EachRunTracesToAFileOfItsOwn) {
  const std::string a = radio({});
  const std::string b = radio({"--fail-record", "3"});
  const std::string p = radio({"--silent", "--connections", "100000"});
  const fs::path trace = dir_ / "trace";
  if (GetParam()) {
    fs::create_directories(dir_ / "radprog");
    std::ofstream(dir_ / "radprog" / "radprog.conf") << "RADPROG_TRACE=" << trace.string() << "\n";
  } else {
    extra_environment_ = {"RADPROG_TRACE=" + trace.string()};
  }
  Pipe out;
  start({"--plug", "p", hex(), "a=" + a, "b=" + b, "p=" + p}, out.write_end());
  out.close_write();
  ASSERT_TRUE(read_until_count(out.read_end(), " result ", 2, 90s));
  ASSERT_TRUE(read_until_count(out.read_end(), "slot p probe silent", 1, 60s));
  kill(station_.pid(), SIGTERM);
  test_support::read_until(out.read_end(), &output_, 60s, [](const std::string&) { return false; });
  EXPECT_GE(station_.wait(30s), 0);
  EXPECT_EQ(results().at("b"), "failed exit 4");
  for (const auto& [name, line] : std::map<std::string, std::string>{{"a", a}, {"b", b}}) {
    const fs::path own = trace.string() + "." + name + ".1";
    EXPECT_NE(output_.find("slot " + name + " trace " + own.string() + "\n"), std::string::npos);
    const std::string text = read_text(own);
    EXPECT_EQ(text.rfind("# radprog line trace", 0), 0u) << own;
    EXPECT_EQ(e2e::count_lines_with(text, "# radprog line trace"), 1) << own;
    EXPECT_NE(text.find("# port: COM1 " + line + " at "), std::string::npos) << own;
    EXPECT_NE(text.find("CONSOLE \"Erasing flash part"), std::string::npos) << own;
  }
  EXPECT_FALSE(fs::exists(trace));
  EXPECT_EQ(output_.find("slot p trace"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().rfind("trace.p", 0), std::string::npos)
        << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, StationTraceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ConfigurationFile" : "Environment";
                         });

// A file that fails its check ends the station before any slot's port is opened. The
// reader's message goes to standard error: standard output carries events alone, every
// line of it an object with --json.
TEST_F(StationTest, ABadFileStartsNoSlot) {
  const std::string sound = radio({});
  const std::string bad = test_support::write_scratch_file("bad.hex", ":10000000FFFF\n");
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "events");
    output_.clear();
    std::vector<std::string> args = {bad, "a=" + sound};
    if (json) args.insert(args.begin(), "--json");
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(output_, "");
    EXPECT_NE(read_text(dir_ / "station.err").find("ERROR : File format"), std::string::npos);
  }
  // radiosim still waits for its first session: nobody opened its line.
  EXPECT_EQ(read_text(dir_ / "radio0.log"), "");
}

// Configuration faults: named, exit 2, no slot started.
TEST_F(StationTest, UsageFaultsStartNothing) {
  const std::string slots = test_support::write_scratch_file("slots", "a /dev/null\nb\n");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{hex()},
                                             {hex(), "a"},
                                             {hex(), "a=/dev/null", "a=/dev/zero"},
                                             {"--plug", "b", hex(), "a=/dev/null"},
                                             {"--slots", slots, hex()}}) {
    output_.clear();
    EXPECT_EQ(run(args), 2) << args.back();
    EXPECT_EQ(output_.find("slot "), std::string::npos);
  }
}

// Mistakes in the slots: each is said in one line naming it, exit 2, before any slot starts
// (the radio's line is never opened, so its radiosim still waits for its first session).
TEST_F(StationTest, SlotMistakesAreSaidBeforeAnySlotStarts) {
  const std::string line = radio({});
  const fs::path link = dir_ / "by-path-link";
  fs::create_symlink(line, link);
  const std::string regular = test_support::write_scratch_file("not-a-port", "");
  struct Case {
    std::string slots;     // the slots file
    std::string expected;  // the one line on standard error
  };
  const std::string file = (dir_ / "slots").string();
  for (const Case& c : std::vector<Case>{
           {"a " + line + "\na /dev/pts/ptmx\n", file + " line 2: slot a named twice"},
           {"a " + line + "\nb " + line + "\n",
            "slots a (" + line + ") and b (" + line + ") are one device"},
           {"a " + line + "\nb " + link.string() + " plug\n",
            "slots a (" + line + ") and b (" + link.string() + ") are one device"},
           {"a " + line + "\nb " + (dir_ / "absent").string() + "\n",
            "slot b: " + (dir_ / "absent").string() +
                ": No such file or directory (a plug slot waits for its device: --plug NAME)"},
           {"a " + regular + "\n", "slot a: " + regular + " is not a serial device"},
           {"a " + dir_.string() + " plug\n", "slot a: " + dir_.string() + " is not a serial device"},
           {"a " + line + " plgu\n", file + " line 1: NAME DEVICE [plug] expected"},
       }) {
    SCOPED_TRACE(c.slots);
    test_support::write_bytes(file, c.slots);
    output_.clear();
    EXPECT_EQ(run({"--slots", file, hex()}), 2);
    EXPECT_EQ(output_, "");
    EXPECT_EQ(read_text(dir_ / "station.err"), "radprog-station: " + c.expected + "\n");
  }
  EXPECT_EQ(read_text(dir_ / "radio0.log"), "");
}

// Ctrl-C while the slots program: each run ends through its shutdown; the summary lists
// each radio with its restore command. A second Ctrl-C is passed on as the exit at once.
TEST_F(StationTest, StopsEndEveryRunThroughItsShutdown) {
  for (int second : {0, 1}) {
    SCOPED_TRACE(second ? "second Ctrl-C" : "one Ctrl-C");
    sims_.clear();
    output_.clear();
    const std::string a = radio({"--slow-erase", "30"});
    const std::string b = radio({"--slow-erase", "30"});
    Pipe out;
    start({hex(), "a=" + a, "b=" + b}, out.write_end());
    out.close_write();
    auto both_erasing = [](const std::string& text) {
      return text.find("slot a phase erase\n") != std::string::npos &&
             text.find("slot b phase erase\n") != std::string::npos;
    };
    ASSERT_TRUE(test_support::read_until(out.read_end(), &output_, 60s, both_erasing));
    ASSERT_TRUE(both_erasing(output_));
    kill(station_.pid(), SIGINT);
    ASSERT_TRUE(test_support::read_until(out.read_end(), &output_, 30s, [](const std::string& t) {
      return t.find("station stop 1\n") != std::string::npos;
    }));
    if (second) kill(station_.pid(), SIGINT);
    test_support::read_until(out.read_end(), &output_, 90s,
                             [](const std::string&) { return false; });
    const int status = station_.wait(30s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto found = results();
    for (const char* name : {"a", "b"}) {
      // Its shutdown's end (exit 6); the exit at once, cancelled too, with 128 + the signal
      // radprog took as the second (the station's SIGTERM and SIGINT may reach it in either
      // order). Both leave the radio listed with its restore command.
      if (second) {
        EXPECT_TRUE(found.at(name) == "cancelled exit 130" ||
                    found.at(name) == "cancelled exit 143")
            << found.at(name);
      } else {
        EXPECT_EQ(found.at(name), "cancelled exit 6") << name;
      }
      EXPECT_NE(output_.find("left " + std::string(name) + " cancelled "), std::string::npos);
    }
    EXPECT_NE(output_.find(" restore: RADPROG_COM1="), std::string::npos);
    if (!second) {
      EXPECT_NE(output_.find("slot a phase closing\n"), std::string::npos);
    }
  }
}

// SIGKILL of the station reaches none of its runs (each has a process group of its own): the
// radprog goes on to its own end.
TEST_F(StationTest, AKilledStationLeavesItsRunsToTheirEnd) {
  const std::string a = radio({"--slow-erase", "3"});
  Pipe out;
  start({hex(), "a=" + a}, out.write_end());
  out.close_write();
  ASSERT_TRUE(test_support::read_until(out.read_end(), &output_, 60s, [](const std::string& t) {
    return t.find("slot a phase erase\n") != std::string::npos;
  }));
  const std::vector<pid_t> runs = test_support::children_named(station_.pid(), "radprog");
  ASSERT_EQ(runs.size(), 1u);
  kill(-station_.pid(), SIGKILL);  // the station's whole group
  EXPECT_TRUE(test_support::process_ends(station_.pid(), 30s));
  EXPECT_TRUE(test_support::process_ends(runs[0], 60s));
  // Its run log line: the run ended through its own end.
  EXPECT_NE(read_text(dir_ / "copies" / "runs.jsonl").find("\"result\":"), std::string::npos);
}

// Plug and flash: the slot names a link; each link made is a radio plugged in and flashed,
// its removal makes the slot wait for the next.
TEST_F(StationTest, PlugSlotFlashesEachRadioAsItComes) {
  const fs::path link = dir_ / "bench" / "radio";
  fs::create_directories(link.parent_path());
  const std::string first = radio({});
  const std::string second = radio({});
  Pipe out;
  start({"--plug", "bench", hex(), "bench=" + link.string()}, out.write_end());
  out.close_write();
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(test_support::read_until(out.read_end(), &output_, 30s, [&](const std::string& t) {
    return count(t, "slot bench phase waiting\n") == 1;
  }));
  fs::create_symlink(first, link);
  ASSERT_TRUE(test_support::read_until(out.read_end(), &output_, 60s, [&](const std::string& t) {
    return count(t, "slot bench phase remove\n") == 1;
  }));
  EXPECT_EQ(count(output_, "slot bench result programmed exit 0\n"), 1);
  fs::remove(link);
  ASSERT_TRUE(test_support::read_until(out.read_end(), &output_, 30s, [&](const std::string& t) {
    return count(t, "slot bench phase waiting\n") == 2;
  }));
  fs::create_symlink(second, link);
  ASSERT_TRUE(test_support::read_until(out.read_end(), &output_, 60s, [&](const std::string& t) {
    return count(t, "slot bench phase remove\n") == 2;
  }));
  EXPECT_EQ(count(output_, "slot bench result programmed exit 0\n"), 2);
  EXPECT_EQ(count(output_, "slot bench start " + link.string() + "\n"), 2);
  kill(station_.pid(), SIGTERM);
  test_support::read_until(out.read_end(), &output_, 30s, [](const std::string&) { return false; });
  const int status = station_.wait(30s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(output_.find("summary programmed 2 failed 0\n"), std::string::npos);
}

// A reader that stops reading holds nothing: events that find no room are dropped whole and
// counted, and a SIGTERM still ends the run under way through its shutdown.
TEST_F(StationTest, AReaderThatStopsHoldsNothing) {
  std::vector<std::string> args = {"--json", hex()};
  constexpr int kFast = 6;  // their events are more than the pipe and the station's ring hold
  for (int i = 0; i < kFast; ++i) args.push_back("f" + std::to_string(i) + "=" + radio({}));
  args.push_back("slow=" + radio({"--slow-erase", "100"}));
  Pipe out;
  ASSERT_EQ(fcntl(out.write_end(), F_SETPIPE_SZ, 4096), 4096);
  start(args, out.write_end());
  out.close_write();
  // Nobody reads: each fast radio is flashed all the same (its radiosim ends as the line
  // closes), and the slow one is erasing.
  for (int i = 0; i < kFast; ++i) EXPECT_GE(sims_[i]->wait(90s), 0) << "radio " << i;
  ASSERT_TRUE(e2e::wait_for_line_in(dir_ / ("radio" + std::to_string(kFast) + ".log"),
                                    "loader: erase", 30s));
  kill(station_.pid(), SIGTERM);
  const int status = station_.wait(30s);
  ASSERT_TRUE(WIFEXITED(status)) << "the station did not end: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The slow run ended through its shutdown.
  const std::string runs = read_text(dir_ / "copies" / "runs.jsonl");
  EXPECT_EQ(e2e::count_lines_with(runs, "\"result\":\"programmed\""), kFast) << runs;
  EXPECT_EQ(e2e::count_lines_with(runs, "\"result\":\"cancelled\""), 1) << runs;
  // What the reader still finds is whole events.
  test_support::read_until(out.read_end(), &output_, 10s, [](const std::string&) { return false; });
  std::istringstream lines(output_);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.size() > 1 && line.front() == '{' && line.back() == '}') << line;
  }
  EXPECT_EQ(output_.back(), '\n');
  // The count, said once.
  const std::string errors = read_text(dir_ / "station.err");
  const std::string said = " lines of its output could not be delivered and were dropped";
  const std::size_t at = errors.find(said);
  ASSERT_NE(at, std::string::npos) << errors;
  EXPECT_EQ(errors.find(said, at + 1), std::string::npos);
  const std::size_t number = errors.rfind("radprog-station: ", at);
  ASSERT_NE(number, std::string::npos);
  EXPECT_GT(std::stol(errors.substr(number + 17, at - number - 17)), 0) << errors;
}

// A plug slot on a fixed cable (a pseudo-terminal that is there all along) or on a network
// port: the station probes it, with Vpp off, and flashes each radio that answers.
enum class Line { kPseudoTerminal, kRfc2217 };
void PrintTo(Line line, std::ostream* out) {
  *out << (line == Line::kPseudoTerminal ? "PseudoTerminal" : "Rfc2217");
}

class FixedCableTest : public StationTest, public ::testing::WithParamInterface<Line> {
 protected:
  // A radiosim that serves one connection after another (each probe and each run is one).
  std::string fixed_radio(std::vector<std::string> args) {
    args.insert(args.begin(), {"--connections", "100000"});
    if (GetParam() == Line::kRfc2217) args.insert(args.begin(), {"--rfc2217", "0"});
    if (GetParam() == Line::kPseudoTerminal) log_line_requests();
    return radio(args);
  }

  // Whether anything switched Vpp on: the radio saw it (the network port carries the lines),
  // or a program asked the pseudo-terminal for it.
  int vpp_switched_on(const std::string& line) const {
    if (GetParam() == Line::kRfc2217) {
      return e2e::count_lines_with(read_text(dir_ / "radio0.log"), "vpp on");
    }
    return e2e::line_requests(dir_ / "lines.log", line).vpp_switched_on ? 1 : 0;
  }

  void stop_station(int out) {
    kill(station_.pid(), SIGTERM);
    test_support::read_until(out, &output_, 60s, [](const std::string&) { return false; });
  }
};

// A radio that answers is flashed; the result stays until a probe finds it gone (radiosim
// takes it off the line), and the next radio put on is flashed in its turn.
TEST_P(FixedCableTest, EachRadioThatAnswersIsFlashed) {
  const std::string line = fixed_radio({});
  Pipe out;
  start({"--plug", "bench", hex(), "bench=" + line}, out.write_end());
  out.close_write();
  ASSERT_TRUE(read_until_count(out.read_end(), "slot bench result ", 1, 60s));
  ASSERT_TRUE(read_until_count(out.read_end(), "slot bench probe answered", 2, 60s));
  // Still there: the slot shows its result, and flashes it no second time.
  EXPECT_EQ(e2e::count_lines_with(output_, "slot bench start "), 1);
  EXPECT_NE(output_.find("slot bench phase remove\nslot bench probe answered\n",
                         output_.find("slot bench result ")),
            std::string::npos)
      << output_;
  const std::size_t taken = output_.size();
  kill(sims_[0]->pid(), SIGUSR1);  // taken away
  ASSERT_TRUE(read_until_count(out.read_end(), "slot bench phase waiting", 2, 60s));
  EXPECT_NE(output_.find("slot bench probe silent\nslot bench phase waiting\n", taken),
            std::string::npos)
      << output_;
  EXPECT_EQ(e2e::count_lines_with(output_, "slot bench start "), 1);
  kill(sims_[0]->pid(), SIGUSR2);  // the next radio
  ASSERT_TRUE(read_until_count(out.read_end(), "slot bench result ", 2, 60s));
  stop_station(out.read_end());
  const int status = station_.wait(30s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(results().at("bench"), "programmed exit 0;programmed exit 0");
  EXPECT_NE(output_.find("summary programmed 2 failed 0\n"), std::string::npos);
  // The new radio was flashed afresh: its loader erased the part.
  const std::string log = read_text(dir_ / "radio0.log");
  const std::size_t next = log.find("radiosim: a new radio on the line");
  ASSERT_NE(next, std::string::npos);
  EXPECT_NE(log.find("loader: erase", next), std::string::npos);
  // Only the two runs switched Vpp on; every probe left it off.
  if (GetParam() == Line::kRfc2217) {
    EXPECT_EQ(vpp_switched_on(line), 2);
  } else {
    EXPECT_TRUE(e2e::line_requests(dir_ / "lines.log", line).ended_with_both_on);
  }
}

// A slot whose radio never answers stays waiting: probed again and again, never flashed,
// and Vpp is never switched on.
TEST_P(FixedCableTest, ASilentRadioIsWaitedForAndNeverFlashed) {
  const std::string line = fixed_radio({"--silent"});
  Pipe out;
  start({"--plug", "bench", hex(), "bench=" + line}, out.write_end());
  out.close_write();
  ASSERT_TRUE(read_until_count(out.read_end(), "slot bench probe silent", 2, 90s));
  stop_station(out.read_end());
  const int status = station_.wait(30s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(output_.find("slot bench start"), std::string::npos);
  EXPECT_EQ(output_.find("slot bench probe answered"), std::string::npos);
  EXPECT_NE(output_.find("left bench not-started " + line + "\n"), std::string::npos);
  EXPECT_EQ(vpp_switched_on(line), 0);
  if (GetParam() == Line::kPseudoTerminal) {
    const e2e::LineRequests lines = e2e::line_requests(dir_ / "lines.log", line);
    EXPECT_NE(lines.all, "");  // the probes did open it
    EXPECT_TRUE(lines.ended_with_both_on) << lines.all;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, FixedCableTest,
                         ::testing::Values(Line::kPseudoTerminal, Line::kRfc2217),
                         [](const ::testing::TestParamInfo<Line>& info) {
                           return info.param == Line::kPseudoTerminal ? "PseudoTerminal"
                                                                      : "Rfc2217";
                         });

// On a terminal: the live table; its last frame holds a row a slot and the station's line.
TEST_F(StationTest, TheTableOnATerminal) {
  // Slot a paced, so that its records take long enough for frames to show them going out.
  const std::string a = radio({"--paced"});
  const std::string b = radio({"--fail-record", "2"});
  std::string terminal;
  const int master = test_support::open_pty(0, &terminal);
  ASSERT_GE(master, 0);
  const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  station_.start({RADPROG_STATION_PATH, "--rate", "115200", hex(), "a=" + a, "b=" + b}, slave,
                 slave, (dir_ / "station.err").string(), environment());
  close(slave);
  test_support::read_until(master, &output_, 120s, [](const std::string& t) {
    return t.find("summary programmed 1 failed 1\n") != std::string::npos;
  });
  const int status = station_.wait(30s);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(output_.find("slot a phase"), std::string::npos);  // no event lines on a terminal
  // While the records go out, the time left after the bar.
  auto shows_time_left = [](const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t program = line.find(" program ");
      if (program == std::string::npos) continue;
      const std::size_t bar_end = line.find("] ", program);
      if (bar_end == std::string::npos) continue;
      std::size_t at = bar_end + 2;
      const std::size_t digits = at;
      while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
      if (at > digits && at + 1 < line.size() && line[at] == 's' && line[at + 1] == ' ')
        return true;
    }
    return false;
  };
  EXPECT_TRUE(shows_time_left(output_));
  // The last frame: from the last cursor move up to the summary.
  const std::size_t frame = output_.rfind("\033[4A");
  ASSERT_NE(frame, std::string::npos);
  std::vector<std::string> rows;
  std::istringstream lines(output_.substr(frame));
  std::string line;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_GE(rows.size(), 5u);
  EXPECT_NE(rows[0].find("slot"), std::string::npos);
  EXPECT_EQ(rows[1].rfind("a          129A     6k   ended     144/144 [##########]", 0), 0)
      << rows[1];
  EXPECT_NE(rows[1].find("programmed   1/0"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2].rfind("b          129A     6k   ended     2/144 [..........]", 0), 0)
      << rows[2];
  EXPECT_NE(rows[2].find("failed       0/1"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find("records 144  programmed 1  failed 1"), std::string::npos) << rows[3];
}

// q at the station's terminal is a stop: each run ends through its shutdown.
TEST_F(StationTest, QStopsFromTheTerminal) {
  const std::string a = radio({"--slow-erase", "30"});
  std::string terminal;
  const int master = test_support::open_pty(0, &terminal);
  ASSERT_GE(master, 0);
  const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  station_.start({RADPROG_STATION_PATH, hex(), "a=" + a}, slave, slave,
                 (dir_ / "station.err").string(), environment());
  close(slave);
  ASSERT_TRUE(test_support::read_until(master, &output_, 60s, [](const std::string& t) {
    return t.find(" erase ") != std::string::npos;
  }));
  ASSERT_TRUE(test_support::write_all(master, "q", 1));
  // To the end: the terminal's master reads an error once the station has closed it.
  test_support::read_until(master, &output_, 90s, [](const std::string&) { return false; });
  const int status = station_.wait(30s);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output_.find("stopping (Ctrl-C again: at once)"), std::string::npos);
  EXPECT_NE(output_.find("left a cancelled " + a + " restore: RADPROG_COM1="), std::string::npos);
}

}  // namespace
