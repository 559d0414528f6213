// radprog-station's table as a terminal displays it: the built station runs against
// radiosims inside a detached tmux session of a fixed size, and the test reads tmux's dump of
// the pane (what a terminal shows after the cursor moves, erases and wraps), not the bytes.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/processes.h"

namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::Pipe;
using test_support::read_text;
using namespace std::chrono_literals;

using Screen = std::vector<std::string>;

// tmux from the PATH, "" when there is none.
std::string find_tmux() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/tmux";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class StationScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = find_tmux();
    if (tmux_.empty()) GTEST_SKIP() << "tmux is missing (tools/packages, group tests)";
    char pattern[] = "/tmp/radprog-screen-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // No user configuration: the pane is the whole window (no status line), and a pane whose
    // program has ended stays, unchanged (no message of tmux's), for the last dump.
    test_support::write_bytes(dir_ / "tmux.conf",
                              "set -g status off\n"
                              "set -g remain-on-exit on\n"
                              "set -g remain-on-exit-format ''\n"
                              "set -g default-terminal screen\n");
    fs::copy_file(RADPROG_SAMPLE_HEX, dir_ / "fw.hex");
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (HasFailure()) {
      std::fprintf(stderr, "the screen:\n");
      for (const std::string& row : screen()) std::fprintf(stderr, "|%s|\n", row.c_str());
    }
    tmux({"kill-server"});
    for (auto& sim : sims_) sim->stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A radiosim with `args`; returns its line's path.
  std::string radio(std::vector<std::string> args) {
    const std::string n = std::to_string(sims_.size());
    std::vector<std::string> argv = {RADIOSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    sims_.push_back(std::make_unique<Child>());
    const std::string path = test_support::start_radiosim(
        sims_.back().get(), argv, (dir_ / ("radiosim" + n + ".err")).string(),
        {"RADPROG_ACCESS_CODE"});
    EXPECT_NE(path, "");
    return path;
  }

  // Runs tmux on the test's own server (its own socket, no user configuration) and returns
  // what it prints. The server, started by the first call, passes its environment on to the
  // pane: no HOME or TERM from the test's.
  std::string tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {tmux_, "-S", (dir_ / "tmux.sock").string(), "-f",
                                     (dir_ / "tmux.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Pipe out;
    Child child;
    child.start(argv, -1, out.write_end(), (dir_ / "tmux.err").string(),
                {"RADPROG_PERSONALITY_DIR=" + (dir_ / "copies").string(), "RADPROG_TRACE",
                 "RADPROG_ACCESS_CODE", "RADPROG_GIVE_UP", "XDG_CONFIG_HOME=" + dir_.string(),
                 "TMUX", "TERM=screen"});
    out.close_write();
    std::string text;
    test_support::read_until(out.read_end(), &text, 30s, [](const std::string&) { return false; });
    child.wait(30s);
    return text;
  }

  // The station, `args` after its path, in a new session of `columns` x `lines`, in the
  // test's folder (so that the file is fw.hex on the screen).
  void start(int columns, int lines, const std::vector<std::string>& args) {
    // A shell between tmux and the station keeps the station's exit status in a file (it
    // reaps the station itself).
    std::vector<std::string> command = {
        "new-session",
        "-d",
        "-s",
        "station",
        "-x",
        std::to_string(columns),
        "-y",
        std::to_string(lines),
        "-c",
        dir_.string(),
        "/bin/sh",
        "-c",
        "\"$0\" \"$@\"; echo $? >status.new && mv status.new status",
        RADPROG_STATION_PATH};
    command.insert(command.end(), args.begin(), args.end());
    tmux(command);
    ASSERT_EQ(pane("#{pane_width}x#{pane_height}"),
              std::to_string(columns) + "x" + std::to_string(lines))
        << read_text(dir_ / "tmux.err");
  }

  std::string pane(const std::string& format) {
    std::string text = tmux({"display-message", "-p", "-t", "station", format});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // What the pane shows, a row a line, without the spaces that end a row.
  Screen screen() {
    Screen rows;
    std::istringstream lines(tmux({"capture-pane", "-p", "-t", "station"}));
    std::string line;
    while (std::getline(lines, line)) rows.push_back(line);
    return rows;
  }

  // Dumps the pane until `shows(rows)` holds, or gives up after `limit`; the last dump.
  template <typename Shows>
  Screen await(Shows shows, test_support::Clock::duration limit = 90s) {
    const auto deadline = test_support::Clock::now() + limit;
    for (;;) {
      Screen rows = screen();
      if (shows(rows) || test_support::Clock::now() > deadline) return rows;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The station's exit status once it has ended, else "".
  std::string exit_status() {
    std::string text = read_text(dir_ / "status");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Lines of the pane's history: rows that scrolled off its top.
  std::string scrolled_off() { return pane("#{history_size}"); }

  std::string tmux_;
  fs::path dir_;
  std::vector<std::unique_ptr<Child>> sims_;
};

bool starts(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether `text` is `pattern`, where '%' in the pattern stands for one or more decimal digits
// and '@' for one hexadecimal digit.
bool like(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  for (const char p : pattern) {
    if (p == '%') {
      const std::size_t from = t;
      while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
      if (t == from) return false;
    } else if (p == '@') {
      if (t >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[t]))) return false;
      ++t;
    } else {
      if (t >= text.size() || text[t] != p) return false;
      ++t;
    }
  }
  return t == text.size();
}

// The station's line: "file NAME  sha256 <16 hex digits>  TAIL", the name as shown.
::testing::AssertionResult station_line(const std::string& row, const std::string& name,
                                        const std::string& tail) {
  const std::string pattern = "file " + name + "  sha256 " + std::string(16, '@') + "  " + tail;
  if (like(row, pattern)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "[" << row << "] is not [" << pattern << "]";
}

// A slot's row as displayed while its records go out: name, radio, size, "program", n/N, a bar
// as full as n/N, the time left, then the last result and the counts.
bool programming_row(const std::string& row, const std::string& name) {
  const std::string head = name + std::string(11 - name.size(), ' ') + "129A     6k   program   ";
  if (!starts(row, head) || row.size() != 78) return false;
  std::istringstream fields(row.substr(head.size()));
  std::string count, bar, left, last, counts;
  fields >> count >> bar >> left >> last >> counts;
  const std::size_t slash = count.find('/');
  if (slash == std::string::npos || count.substr(slash) != "/144" || bar.size() != 12) return false;
  const int done = std::atoi(count.c_str());
  const std::size_t full = static_cast<std::size_t>(done * 10 / 144);
  return done > 0 && bar == "[" + std::string(full, '#') + std::string(10 - full, '.') + "]" &&
         left.size() >= 2 && left.back() == 's' && last == "-" && counts == "0/0" &&
         row.substr(62, 13) == "-            ";
}

const char HEADER[] =
    "slot       radio    size phase     records                    last         ok/failed";

// Three slots on a screen wider and taller than the table: the table from the top row, a row
// a slot, the station's line below, nothing else; each state read off the screen.
TEST_F(StationScreenTest, TheTableAsTheTerminalShowsIt) {
  const std::string a = radio({"--paced", "--paced-input"});
  const std::string b = radio({"--unpaced", "--fail-record", "2"});
  const std::string c = radio({"--unpaced"});
  start(100, 30, {"--rate", "38400", "fw.hex", "a=" + a, "b=" + b, "c=" + c});

  // Running: a's records going out, with its bar and the time left.
  Screen rows = await([](const Screen& r) { return r.size() > 1 && programming_row(r[1], "a"); });
  ASSERT_EQ(rows.size(), 30u);
  ASSERT_TRUE(programming_row(rows[1], "a")) << rows[1];
  EXPECT_EQ(rows[0], HEADER);
  EXPECT_TRUE(starts(rows[2], "b          129A     6k   ")) << rows[2];
  EXPECT_TRUE(starts(rows[3], "c          129A     6k   ")) << rows[3];
  EXPECT_TRUE(station_line(rows[4], "fw.hex", "records 144  programmed %  failed %  q: stop"));
  for (std::size_t i = 5; i < rows.size(); ++i) EXPECT_EQ(rows[i], "") << i;
  EXPECT_EQ(scrolled_off(), "0");

  // The failed slot: its last result and its counts.
  const std::string b_failed =
      "b          129A     6k   ended     2/144 [..........]         failed       0/1";
  rows = await([&](const Screen& r) { return r.size() > 2 && r[2] == b_failed; });
  EXPECT_EQ(rows[2], b_failed);

  // Every slot ended: the last frame as it stands, the summary below it.
  await([&](const Screen&) { return !exit_status().empty(); });
  ASSERT_EQ(exit_status(), "1");
  rows = screen();
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0], HEADER);
  EXPECT_EQ(rows[1],
            "a          129A     6k   ended     144/144 [##########]       programmed   1/0");
  EXPECT_EQ(rows[2], b_failed);
  EXPECT_EQ(rows[3],
            "c          129A     6k   ended     144/144 [##########]       programmed   1/0");
  EXPECT_TRUE(station_line(rows[4], "fw.hex", "records 144  programmed 2  failed 1  q: stop"));
  EXPECT_EQ(rows[5], "summary programmed 2 failed 1");
  EXPECT_TRUE(starts(rows[6], "left b failed " + b + " restore: RADPROG_COM1=")) << rows[6];
  // The restore command wraps onto the rows below it, as any long line does; then nothing.
  std::size_t end = 7;
  while (end < rows.size() && !rows[end].empty()) ++end;
  EXPECT_LE(end, 9u);
  for (std::size_t i = end; i < rows.size(); ++i) EXPECT_EQ(rows[i], "") << i;
  EXPECT_EQ(scrolled_off(), "0");
}

// A terminal narrower and shorter than the table: each row cut to the width (a row that
// wrapped would push the next frame down), the last slots counted instead of shown, so that
// nothing scrolls. Then the terminal resized: the table drawn afresh at each new size.
TEST_F(StationScreenTest, ATerminalTooSmallAndResized) {
  const std::string a = radio({"--paced", "--paced-input", "--slow-erase", "30"});
  const std::string b = radio({"--paced", "--paced-input", "--slow-erase", "30"});
  const std::string c = radio({"--paced", "--paced-input", "--slow-erase", "30"});
  const std::string hex = (dir_ / "fw.hex").string();
  start(60, 5, {"--rate", "38400", hex, "a=" + a, "b=" + b, "c=" + c});

  const std::string a_erasing =
      "a          129A     6k   erase     0/144 [..........]         -            0/0";
  // A row cut to one column less than the width, as displayed: without its closing spaces.
  auto cut = [](const std::string& row, std::size_t columns) {
    std::string shown = row.substr(0, columns - 1);
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    return shown;
  };
  Screen rows = await([&](const Screen& r) { return r.size() > 1 && r[1] == cut(a_erasing, 60); });
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], cut(HEADER, 60));
  EXPECT_EQ(rows[1], cut(a_erasing, 60));
  EXPECT_EQ(rows[2], "2 slots not shown: the terminal has too few lines");
  // The file's name gives way first; here the width holds only the start of the rest.
  EXPECT_TRUE(like(rows[3], "file ...  sha256 @@@@@@@@@@@@@@@@  records 144  programmed"))
      << rows[3];
  EXPECT_EQ(rows[4], "");
  EXPECT_EQ(scrolled_off(), "0");

  // Wider and taller: every slot, the station's line whole with the file's name cut at its
  // head, one table on the screen.
  tmux({"resize-window", "-t", "station", "-x", "100", "-y", "30"});
  rows = await([&](const Screen& r) {
    return r.size() == 30 && r[0] == HEADER && r[1] == a_erasing &&
           r[3] == "c" + a_erasing.substr(1);
  });
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0], HEADER);
  EXPECT_EQ(rows[1], a_erasing);
  EXPECT_EQ(rows[2], "b" + a_erasing.substr(1));
  EXPECT_EQ(rows[3], "c" + a_erasing.substr(1));
  const std::string tail = "records 144  programmed 0  failed 0  q: stop";
  const std::size_t shown = 99 - 5 - 3 - (2 + 7 + 16 + 2 + tail.size());
  EXPECT_TRUE(station_line(rows[4], "..." + hex.substr(hex.size() - shown), tail));
  EXPECT_EQ(rows[4].size(), 99u);
  for (std::size_t i = 5; i < rows.size(); ++i) EXPECT_EQ(rows[i], "") << i;

  // Narrower: the terminal rewraps the rows it holds, so the old frame no longer stands
  // where the station drew it; the table is drawn afresh at the top, the rows cut at 69.
  tmux({"resize-window", "-t", "station", "-x", "70", "-y", "30"});
  rows = await([&](const Screen& r) { return r.size() == 30 && r[1] == cut(a_erasing, 70); });
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0], cut(HEADER, 70));
  EXPECT_EQ(rows[1], cut(a_erasing, 70));
  EXPECT_EQ(rows[2], cut("b" + a_erasing.substr(1), 70));
  EXPECT_EQ(rows[3], cut("c" + a_erasing.substr(1), 70));
  EXPECT_TRUE(like(rows[4], "file ...  sha256 @@@@@@@@@@@@@@@@  records 144  programmed 0  failed"))
      << rows[4];
  for (std::size_t i = 5; i < rows.size(); ++i) EXPECT_EQ(rows[i], "") << i;

  // Three lines: only the header, the count and the station's line.
  tmux({"resize-window", "-t", "station", "-x", "100", "-y", "4"});
  rows = await([](const Screen& r) {
    return r.size() == 4 && r[1] == "3 slots not shown: the terminal has too few lines";
  });
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], HEADER);
  EXPECT_EQ(rows[1], "3 slots not shown: the terminal has too few lines");
  EXPECT_TRUE(station_line(rows[2], "..." + hex.substr(hex.size() - shown), tail));
  EXPECT_EQ(rows[3], "");

  // q: the station stops its runs; its last frame, drawn as it ends, says so in the
  // station's line at this width too (the summary below it has scrolled it off by then).
  tmux({"send-keys", "-t", "station", "q"});
  await([&](const Screen&) { return !exit_status().empty(); });
  EXPECT_EQ(exit_status(), "1");
  std::istringstream history(tmux({"capture-pane", "-p", "-S", "-", "-t", "station"}));
  std::string line, last_station_line;
  while (std::getline(history, line)) {
    if (starts(line, "file ")) last_station_line = line;
  }
  // With the longer keys, the name is "..." alone and the line is cut at the width.
  const std::string stopping = "file ...  sha256 " + std::string(16, '@') +
                               "  records 144  programmed 0  failed 3  "
                               "stopping (Ctrl-C again: at once)";
  EXPECT_TRUE(like(last_station_line, cut(stopping, 100))) << last_station_line;
}

}  // namespace
