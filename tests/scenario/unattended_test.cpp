// Runs nobody watches: the give-up time that ends every wait for a radio that makes no
// progress, the exit code of each kind of end, the result line at every end, the run log's
// line, the restore command that names the port's device, and the note (or the refusal)
// when there is no verified backup.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "build_config.h"
#include "run/sha256.h"
#include "run/shutdown.h"
#include "tests/scenario/rig.h"
#include "tests/support/strict_json.h"

namespace scenario {
namespace {

// Twenty records of 16 data bytes from address 0x0100, so the last byte lies at 0x0100 + 320 - 1 =
// 0x023F. The tests below count on these figures: 20 records programmed, addresses 256 to 575 in
// the run log, and a second record at 0x0110.
const std::string kFile = hex_file_text(20);
constexpr sim::Time kSecond = sim::kUnitsPerSecond;
// RADPROG_GIVE_UP=2 gives up after 37 ticks (2.03 s): whole ticks, never less than asked.
constexpr std::int64_t kGiveUpTicks = 37;

using Env = std::map<std::string, std::string>;

// The settings these tests change, set for one test and put back as they were after it.
class Settings {
 public:
  // Clears every name in kNames before it sets the asked values, so that a setting left in the
  // tester's own shell cannot change a run. Build it before the run it is meant for. A later
  // object in the same block is destroyed first, so the old values come back only after the Rig is
  // gone.
  explicit Settings(const Env& values) {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      // Remembers only variables that were set. One that was unset must not come back as an empty
      // string, because the runs tell the two apart: an empty RADPROG_GIVE_UP is refused, an unset
      // one is not.
      if (value != nullptr) saved_[name] = value;
      unsetenv(name);
    }
    // A home for the default folder of the copies, unless the test names the folder.
    if (values.count("RADPROG_PERSONALITY_DIR") == 0 && values.count("HOME") == 0) {
      setenv("HOME", "/home/me", 1);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  // Clears all the names first, so that a variable the test added and nobody had before does not
  // outlive it.
  ~Settings() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // A setting that a test passes in must stand in this list. The constructor would set a name from
  // outside it, but neither the constructor nor the destructor would clear it, and it would reach
  // the tests that follow.
  static constexpr const char* kNames[] = {
      "RADPROG_GIVE_UP", "RADPROG_EXIT_CODES", "RADPROG_RUN_LOG", "RADPROG_PERSONALITY_DIR",
      "RADPROG_COM1",    "RADPROG_COM2",       "XDG_STATE_HOME",  "HOME"};
  Env saved_;
};

// Hashes in one step with the program's own SHA-256 code, so the run log's digest can be compared
// with one made from the bytes the simulated store received.
std::string digest_of(const std::vector<std::uint8_t>& bytes) {
  sha256_state state;
  sha256_start(state);
  sha256_add(state, bytes.data(), bytes.size());
  char text[SHA256_TEXT_SIZE];
  sha256_finish(state, text);
  return text;
}

// The value of field `name` in a run log line: a string's text as written (escapes kept),
// a number's digits, or "null"; "<absent>" when the line has no such field.
std::string field(const std::string& line, const std::string& name) {
  // The quotes and the colon belong to the search, so "end" cannot match inside a longer name. The
  // log must put no space between a name and its colon.
  std::size_t at = line.find("\"" + name + "\":");
  if (at == std::string::npos) return "<absent>";
  // Skips the name, its two quotes and the colon: for "rate" that is 4 + 3 = 7 characters, which
  // leaves `at` on the value's first character.
  at += name.size() + 3;
  // A value without an opening quote runs to the next comma or closing brace, so "rate":19200,
  // gives 19200 and a null gives the word null.
  if (line[at] != '"') return line.substr(at, line.find_first_of(",}", at) - at);
  // A backslash takes the character after it along, so the quote in fw\"1.hex does not end the
  // value.
  std::size_t end = at + 1;
  while (line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  return line.substr(at + 1, end - at - 1);
}

// The only line of the run log `path`, or a failure; a line that a strict JSON reader
// refuses, or that holds more than one line or more than the log's line size, fails too.
std::string only_log_line(const Rig& rig, const std::string& path) {
  const auto& appended = rig.platform().appended();
  auto found = appended.find(path);
  if (found == appended.end() || found->second.size() != 1) {
    ADD_FAILURE() << "expected one line in " << path;
    return "";
  }
  const std::string& line = found->second[0];
  test_support::JsonValue value;
  std::string error;
  EXPECT_TRUE(test_support::parse_strict_json(line, &value, &error)) << error << ": " << line;
  EXPECT_EQ(value.kind, test_support::JsonValue::Kind::kObject) << line;
  EXPECT_LE(line.size(), 4096u);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, with its line end";
  return line;
}

// ---- Each kind of end: its word, its detailed exit code and the plain one ----

struct EndCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  // Changes a sound radio into the one this case needs; whatever it leaves alone stays sound.
  std::function<void(sim::RadioSettings&)> radio;
  // Scripts the run's keystrokes or signal, given the radio's settings.
  std::function<void(sim::SimPlatform&, const sim::RadioSettings&)> script;
  // Settings on top of those the test makes itself. The test sets the folder of the copies and the
  // exit code style, so neither belongs here.
  std::map<std::string, std::string> settings;
  std::vector<std::string> args;  // empty: the HEX file alone
  std::string word;
  // The exit code with RADPROG_EXIT_CODES=detailed. In the table it follows the word: programmed
  // 0, unrestored 3, failed 4, untouched 5, cancelled 6. A refused run keeps its plain code, 1 or
  // 2.
  int detailed;
  // The exit code without that setting. It is 0 even for most runs that fail or are cancelled, so
  // only the result line tells those apart from a good run.
  int plain;
  std::string says;  // a part of what the result line tells
};

// GoogleTest finds this by its argument type and prints the case's name in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

void no_change(sim::RadioSettings&) {}
void no_script(sim::SimPlatform&, const sim::RadioSettings&) {}

// A keystroke `delay` after the program first sends `pattern` in an undisturbed run.
std::function<void(sim::SimPlatform&, const sim::RadioSettings&)> key_after(std::string pattern,
                                                                            sim::Time delay) {
  // Captures by value, because the function is kept in a static table long after key_after's
  // arguments are gone.
  return [pattern, delay](sim::SimPlatform& platform, const sim::RadioSettings& settings) {
    // The time is worked out from the same radio settings as the real run, so the moment fits that
    // radio's own delays. A negative delay puts the key before the send: -kSecond before the
    // access code falls in the wait that precedes it.
    platform.press_key_at(time_of_first_send(settings, kFile, pattern) + delay);
  };
}

const EndCase kEndCases[] = {
    {"Sound", no_change, no_script, {}, {}, "programmed", 0, 0, "personality is intact"},
    {"Restored",
     [](sim::RadioSettings& s) { s.corrupt_bytes_during_flash = 4; },
     no_script,
     {},
     {},
     "programmed",
     0,
     0,
     "personality was restored"},
    {"RestoresFail",
     [](sim::RadioSettings& s) {
       // Four bytes damaged by the flashing make a restore necessary, and ten failed restores make
       // sure that it does not succeed. With the first line alone the run ends as "programmed", as
       // the case Restored shows.
       s.corrupt_bytes_during_flash = 4;
       s.failed_restores = 10;
     },
     no_script,
     {},
     {},
     "unrestored",
     3,
     0,
     "restore it from /keep/"},
    {"KeystrokeWhileARestoreWaits",
     [](sim::RadioSettings& s) { s.corrupt_bytes_during_flash = 4; },
     key_after(std::string("GD\x10\x00\x00", 5), kSecond),
     {},
     {},
     "unrestored",
     3,
     1,
     "personality was not restored"},
    {"NoBackupFlashedAnyway",
     [](sim::RadioSettings& s) { s.size_code = 0x40; },
     no_script,
     {},
     {},
     "unrestored",
     3,
     0,
     "no verified backup"},
    {"RecordFails",
     [](sim::RadioSettings& s) { s.fail_record = 2; },
     no_script,
     {},
     {},
     "failed",
     4,
     0,
     "flash it again before restoring the personality"},
    {"EraseRefused",
     [](sim::RadioSettings& s) { s.erase_reply = 0x00; },
     no_script,
     {},
     {},
     "failed",
     4,
     0,
     "the flash is erased or partly programmed"},
    {"LoaderNeverWakes",
     [](sim::RadioSettings& s) { s.loader_never_wakes = true; },
     no_script,
     {},
     {},
     "failed",
     4,
     0,
     "the loader never answered and the flash was not changed"},
    {"KeystrokeDuringTheErase",
     [](sim::RadioSettings& s) { s.erase_time = 5 * kSecond; },
     key_after(std::string(1, '\x01'), kSecond),
     {},
     {},
     "cancelled",
     6,
     0,
     "cancelled after Vpp went on: the flash is erased"},
    {"KeystrokeDuringTheWatchdogWait",
     no_change,
     key_after(RADPROG_BUILD_ACCESS_CODE, -kSecond),
     {},
     {},
     "cancelled",
     6,
     0,
     "the flash was not changed yet"},
    {"SignalDuringTheBackup",
     no_change,
     [](sim::SimPlatform& platform, const sim::RadioSettings&) { platform.abort_at(2 * kSecond); },
     {},
     {},
     "untouched",
     5,
     0,
     "the radio was not touched (SIGTERM)"},
    {"NoBackupWithAGiveUpTime",
     [](sim::RadioSettings& s) { s.size_code = 0x40; },
     no_script,
     {{"RADPROG_GIVE_UP", "30"}},
     {},
     "untouched",
     5,
     0,
     "no verified backup"},
    {"NoGuardianWithAGiveUpTime",
     no_change,
     [](sim::SimPlatform& platform, const sim::RadioSettings&) { platform.run_unguarded(); },
     {{"RADPROG_GIVE_UP", "30"}},
     {},
     "untouched",
     5,
     0,
     "the radio was not touched (no guardian for the port)"},
    {"NoFileName", no_change, no_script, {}, {"-2"}, "refused", 1, 1, "not touched"},
    {"BadFile", no_change, no_script, {}, {"/nowhere/fw.hex"}, "refused", 2, 2, "not touched"},
};

class EndTest : public testing::TestWithParam<EndCase> {};

// Runs each case twice, with plain and with detailed exit codes. The word and the text of the
// result line must be the same both times; only the exit code may differ.
TEST_P(EndTest, ResultLineLastAndAnExitCodeForEachKindOfEnd) {
  const EndCase& c = GetParam();
  sim::RadioSettings radio = sound_radio();
  c.radio(radio);
  std::vector<std::string> args = c.args;
  if (args.empty()) args.push_back(write_file("firmware.hex", kFile));
  for (bool detailed : {false, true}) {
    // A fresh copy for each pass, so that the detailed setting never changes the table's own case.
    std::map<std::string, std::string> values = c.settings;
    // A fixed folder lets a case look for the path in the result line, as RestoresFail does with
    // "restore it from /keep/".
    values["RADPROG_PERSONALITY_DIR"] = "/keep";
    if (detailed) values["RADPROG_EXIT_CODES"] = "detailed";
    Settings settings(values);
    Rig rig(radio);
    // Keystrokes and signals are set at times on the simulated clock, so they must be in place
    // before the run starts.
    c.script(rig.platform(), radio);
    sim::RunResult result = rig.run(args);
    // A run that timed out never ended by itself, so its exit code and result line would say
    // nothing.
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, detailed ? c.detailed : c.plain) << "detailed " << detailed;
    const std::string line = test_support::result_line(rig.platform().notes());
    // rfind with position 0 looks only at the start of the line, so this asks for a prefix: the
    // word must follow "result: " directly and end at a colon.
    EXPECT_EQ(line.rfind("radprog: result: " + c.word + ": ", 0), 0u) << rig.platform().notes();
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    // A refused run never opens the port, so the state of its lines tells nothing and the check is
    // left out.
    if (rig.platform().open_count() > 0) {
      // Vpp is on when RTS and DTR are both off. Whatever the end, at least one of them must be on
      // afterwards.
      EXPECT_FALSE(rig.platform().rts() == false && rig.platform().dtr() == false) << "Vpp left on";
    }
  }
}

// Names the tests after the cases instead of numbering them, so adding a case in the middle of the
// table renames no other test.
INSTANTIATE_TEST_SUITE_P(Ends, EndTest, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

// The result line is one line whatever its texts hold: a line end, a tab, an escape or a
// backslash in the abort's cause or in a file name the text names comes out escaped as the
// run log writes it, so no line of standard error but the last starts "result:", and the
// escapes read back to the texts.
TEST(ResultLineTest, IsOneLineWhateverItsTextsHold) {
  struct Case {
    const char* name;
    bool companion;
    std::string cause;  // of a signal during the backup (radprog)
    std::string file;   // saved (radprog-personality)
    std::string line;
  };
  const Case cases[] = {
      {"a line end and a tab in the cause",
       false,
       "serial device /dev/x\nprogrammed: fine\t(gone)",
       "",
       "radprog: result: untouched: cancelled before Vpp went on: the radio was not touched "
       "(serial device /dev/x\\u000aprogrammed: fine\\u0009(gone))"},
      {"an escape, DEL and a backslash in the cause",
       false,
       "lost \x1b[2K\x7f C:\\radio",
       "",
       "radprog: result: untouched: cancelled before Vpp went on: the radio was not touched "
       "(lost \\u001b[2K\\u007f C:\\\\radio)"},
      {"a carriage return and a line end in the companion's file",
       true,
       "",
       "/out/p\r\nradprog-personality: result: done: x.bin",
       "radprog-personality: result: done: the radio's personality is saved in "
       "/out/p\\u000d\\u000aradprog-personality: result: done: x.bin"},
  };
  for (const Case& c : cases) {
    Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
    Rig rig;
    if (c.companion) {
      EXPECT_EQ(rig.run_personality({"save", c.file}).exit_code, 0) << c.name;
    } else {
      rig.platform().abort_at(2 * kSecond, c.cause);
      EXPECT_EQ(rig.run_with_file(kFile).exit_code, 0) << c.name;
    }
    const std::string& notes = rig.platform().notes();
    EXPECT_EQ(test_support::result_line(notes), c.line) << c.name << ":\n" << notes;
    const std::string prefix = c.companion ? "radprog-personality: result: " : "radprog: result: ";
    int result_lines = 0;
    std::istringstream lines(notes);
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, prefix.size(), prefix) == 0) ++result_lines;
    }
    EXPECT_EQ(result_lines, 1) << c.name << ":\n" << notes;
  }
}

TEST(ExitCodeSettingTest, AnyOtherValueIsRefusedBeforeThePortOpens) {
  // Only the exact word counts. An empty value, another case and a trailing space are each refused
  // instead of being taken for the plain style.
  for (const char* value : {"", "plain", "DETAILED", "detailed "}) {
    Settings settings(Env{{"RADPROG_EXIT_CODES", value}});
    Rig rig;
    EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1) << value;
    EXPECT_EQ(rig.platform().open_count(), 0);
    // Compares all the notes before the result, so a second message or a warning would fail the
    // test as well.
    EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
              "radprog: RADPROG_EXIT_CODES must be \"detailed\", or unset\n");
  }
}

// ---- The give-up time ----

struct GiveUpCase {
  const char* name;
  std::function<void(sim::RadioSettings&)> radio;
  // The text is looked for twice: in the note at the moment the run gives up, and in brackets in
  // the result line.
  std::string cause;  // what the wait was for
  std::string word;
};

void PrintTo(const GiveUpCase& c, std::ostream* out) { *out << c.name; }

// The word shows how far the run had come. Before Vpp goes on it is "untouched", from the loader's
// wake-up to the last record "cancelled", and after the flashing "unrestored". LoaderNeverWakes is
// "failed" in the table of ends, because there the program itself stops trying; here the give-up
// time cuts the wait short like an abort. The times of 3600 s only need to be far beyond the 2 s.
const GiveUpCase kGiveUpCases[] = {
    {"SilentRadio", [](sim::RadioSettings& s) { s.wake = sim::WakeBehaviour::kNever; },
     "waking the radio", "untouched"},
    {"DownloadStalls", [](sim::RadioSettings& s) { s.ga_stop_after = 100; },
     "downloading the personality", "untouched"},
    {"LoaderNeverWakes", [](sim::RadioSettings& s) { s.loader_never_wakes = true; },
     "waking the loader", "cancelled"},
    {"EraseNeverEnds", [](sim::RadioSettings& s) { s.erase_time = 3600 * kSecond; },
     "erasing the flash part", "cancelled"},
    {"RecordNeverAnswered", [](sim::RadioSettings& s) { s.program_time = 3600 * kSecond; },
     "programming the flash part", "cancelled"},
    {"RadioNeverWakesAfterTheFlashing",
     [](sim::RadioSettings& s) { s.wakes_after_flashing = false; }, "waking the radio",
     "unrestored"},
};

// The parameterized tests run as Waits/GiveUpTest, so the plain TESTs further down can share the
// name without sharing this fixture.
class GiveUpTest : public testing::TestWithParam<GiveUpCase> {};

TEST_P(GiveUpTest, AWaitWithoutProgressEndsAsAnAbortRequest) {
  const GiveUpCase& c = GetParam();
  sim::RadioSettings radio = sound_radio();
  c.radio(radio);
  Settings settings(Env{{"RADPROG_GIVE_UP", "2"}, {"RADPROG_PERSONALITY_DIR", "/keep"}});
  Rig rig(radio);
  sim::RunResult result = rig.run_with_file(kFile);
  ASSERT_FALSE(result.timed_out);
  // The message gives the seconds that were asked for, 2, and not the 2.03 s that 37 ticks take.
  const std::string cause = "no progress from the radio for 2 s while " + c.cause;
  EXPECT_NE(rig.platform().notes().find("radprog: " + cause + ": ending the run\n"),
            std::string::npos)
      << rig.platform().notes();
  const std::string line = test_support::result_line(rig.platform().notes());
  EXPECT_EQ(line.rfind("radprog: result: " + c.word + ": ", 0), 0u) << line;
  EXPECT_NE(line.find("(" + cause + ")"), std::string::npos) << line;
  // The deadline falls on a tick boundary 37 ticks after the radio's last sign of progress:
  // nothing reached the program from the radio in between.
  const sim::Time abort = rig.platform().abort_time();
  // Without an abort the time is kNever, and the sums below would have no meaning.
  ASSERT_NE(abort, sim::kNever);
  EXPECT_EQ(abort % sim::kTick, 0);
  // Stays 0 when the radio never says anything, as with SilentRadio, and the wait is then measured
  // from the start of the run.
  sim::Time last_heard = 0;
  for (const sim::LineByte& byte : rig.platform().received()) {
    // Keeps the last byte before the abort, which relies on the bytes being listed in order of
    // time. Later bytes do not count, because the radio may still talk while the run closes down.
    if (byte.time < abort) last_heard = byte.time;
  }
  // One tick of slack, because a byte may arrive between two ticks while the deadline falls on
  // one. If a byte at tick 10.4 counts from tick 10, the deadline is tick 47 and the gap is 36.6
  // ticks: less than 37, but never less than 36.
  EXPECT_GE(abort - last_heard, kGiveUpTicks * sim::kTick - sim::kTick);
  EXPECT_FALSE(rig.platform().rts() == false && rig.platform().dtr() == false);
  test_support::RunFacts facts;
  facts.result = result;
  facts.radio = &rig.radio();
  // Must agree with the number of records in kFile.
  facts.file_records = 20;
  facts.file_image = flash_image_of(kFile);
  // Comparing with an empty list, and not just asking whether it is empty, makes a failure print
  // the rules that were broken.
  EXPECT_EQ(test_support::broken_invariants(rig.platform(), facts), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Waits, GiveUpTest, testing::ValuesIn(kGiveUpCases),
                         [](const testing::TestParamInfo<GiveUpCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(GiveUpTest, ARadioThatKeepsAnsweringIsNeverGivenUp) {
  // A slow erase of 10 s answers in the end; records and the download keep coming: each
  // sign of progress starts the give-up time again, and only a wait without one ends.
  sim::RadioSettings radio = sound_radio();
  // Each reply takes 1 s, within the 2 s allowed, while all 20 together take ten times that long.
  // A give-up time that counted from the start of the programming would end this run.
  radio.program_time = kSecond;  // 20 records of 1 s each: 20 s of programming
  Settings settings(Env{{"RADPROG_GIVE_UP", "2"}});
  Rig rig(radio);
  sim::RunResult result = rig.run_with_file(kFile);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(rig.platform().abort_time(), sim::kNever);
  EXPECT_EQ(rig.radio().records_programmed(), 20);
  EXPECT_EQ(test_support::result_line(rig.platform().notes()),
            "radprog: result: programmed: the radio is programmed and its personality is intact");
}

TEST(GiveUpTest, OwnPausesLongerThanTheGiveUpTimeDoNotCount) {
  // The watchdog wait (108 ticks) and the pause after the flashing (90) are the program's.
  Settings settings(Env{{"RADPROG_GIVE_UP", "1"}});
  Rig rig;
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 0);
  // At about 18.2 ticks a second the two pauses last about 5.9 s and 4.9 s, both well over the 1 s
  // set here. If they counted as waiting for the radio, the run would abort in the first of them.
  EXPECT_EQ(rig.platform().abort_time(), sim::kNever);
}

TEST(GiveUpTest, TheCountStartsAtTheFirstWakeUpAndTheWakeUpsBreakCounts) {
  // 5 s are 92 whole ticks (5.05 s), counted from the wake-up's first "U". A silent radio's
  // wake-up sends "U" (36 ticks), the probe (36) and then its break: the give-up ends the
  // run 92 ticks after that "U", during the break, so the break counts as no progress.
  sim::RadioSettings radio = sound_radio();
  radio.wake = sim::WakeBehaviour::kNever;
  Settings settings(Env{{"RADPROG_GIVE_UP", "5"}});
  Rig rig(radio);
  ASSERT_FALSE(rig.run_with_file(kFile).timed_out);
  ASSERT_FALSE(rig.platform().sent().empty());
  const sim::LineByte& first = rig.platform().sent().front();
  ASSERT_EQ(first.byte, 'U');
  // Sent (queued) at the tick boundary the pause after the open ends on.
  ASSERT_EQ(first.queued % sim::kTick, 0);
  EXPECT_EQ(rig.platform().abort_time(), first.queued + 92 * sim::kTick);
  sim::Time break_on = sim::kNever;
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal == sim::Signal::kBreak && change.level && break_on == sim::kNever) {
      break_on = change.time;
    }
  }
  EXPECT_EQ(break_on, first.queued + 72 * sim::kTick);
  EXPECT_NE(rig.platform().notes().find("no progress from the radio for 5 s while waking the "
                                        "radio: ending the run\n"),
            std::string::npos)
      << rig.platform().notes();
}

TEST(GiveUpTest, UnusableValuesAreRefusedBeforeThePortOpens) {
  // 0 is no way to switch the limit off; leaving the variable unset is. 86401 is one above the
  // largest value, and the last number does not fit in 64 bits, so it must be refused and not wrap
  // round to something usable.
  for (const char* value : {"", "0", "-5", "2s", "1.5", "86401", "99999999999999999999"}) {
    Settings settings(Env{{"RADPROG_GIVE_UP", value}});
    Rig rig;
    EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1) << value;
    EXPECT_EQ(rig.platform().open_count(), 0) << value;
    EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
              "radprog: RADPROG_GIVE_UP must be a whole number of seconds from 1 to 86400\n");
  }
}

TEST(GiveUpTest, TheCompanionGivesUpASilentRadioToo) {
  sim::RadioSettings radio = sound_radio();
  radio.wake = sim::WakeBehaviour::kNever;
  Settings settings(Env{{"RADPROG_GIVE_UP", "2"}});
  Rig rig(radio);
  sim::RunResult result = rig.run_personality({"save", "/out/p.bin"});
  ASSERT_FALSE(result.timed_out);
  // The companion reports "not-done" with exit code 2 here, without any setting for detailed
  // codes.
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(rig.platform().notes().find("while waking the radio: ending the run"),
            std::string::npos);
  EXPECT_EQ(test_support::result_line(rig.platform().notes()),
            "radprog-personality: result: not-done: save was not done (no progress from the radio "
            "for 2 s "
            "while waking the radio)");
}

// ---- No verified backup ----

TEST(NoBackupTest, NotedBeforeTheFlashingGoesAhead) {
  sim::RadioSettings radio = sound_radio();
  radio.size_code = 0x40;
  // An empty set still clears the environment. A RADPROG_GIVE_UP left over from the shell would
  // turn this run into the refusal tested next.
  Settings settings(Env{});
  Rig rig(radio);
  rig.run_with_file(kFile);
  EXPECT_NE(rig.platform().notes().find(
                "radprog: no verified backup of the personality: the flashing goes ahead, and a "
                "personality it corrupts cannot be restored\n"),
            std::string::npos);
  // A time of 0 or more means that Vpp did go on; the helper gives a negative value when it never
  // did.
  EXPECT_GE(test_support::first_vpp_on(rig.platform()), 0);
  EXPECT_EQ(rig.radio().records_programmed(), 20);
}

TEST(NoBackupTest, WithAGiveUpTimeVppNeverGoesOn) {
  // A wake-up cut short by a keystroke gives no backup either.
  sim::RadioSettings radio = sound_radio();
  radio.wake = sim::WakeBehaviour::kNever;
  // Sixty seconds, so that the keystroke at 1 s ends the wake-up and the give-up time itself plays
  // no part. That it is set at all is what forbids the flashing.
  Settings settings(Env{{"RADPROG_GIVE_UP", "60"}});
  Rig rig(radio);
  rig.platform().press_key_at(kSecond);
  sim::RunResult result = rig.run_with_file(kFile);
  // The exit code is the plain one, so it is 0 although nothing was flashed; the note is what
  // tells the user.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_LT(test_support::first_vpp_on(rig.platform()), 0);
  EXPECT_EQ(rig.radio().zero_commands(), 0);
  EXPECT_NE(rig.platform().notes().find("radprog: no verified backup of the personality, and "
                                        "RADPROG_GIVE_UP is set: the radio is not flashed\n"),
            std::string::npos);
  // The run still closes the port in its normal way after it has declined to flash.
  EXPECT_NE(rig.console().find("Closing down port COM1\n"), std::string::npos);
}

// ---- No guardian ----

TEST(NoGuardianTest, AttendedTheFlashingGoesAheadWithAGiveUpTimeVppNeverGoesOn) {
  for (bool give_up : {false, true}) {
    Settings settings(give_up ? Env{{"RADPROG_GIVE_UP", "60"}} : Env{});
    Rig rig(sound_radio());
    rig.platform().run_unguarded();
    sim::RunResult result = rig.run_with_file(kFile);
    EXPECT_EQ(result.exit_code, 0);
    const bool refused = rig.platform().notes().find(
                             "radprog: no guardian for the port, and RADPROG_GIVE_UP is set: the "
                             "radio is not flashed\n") != std::string::npos;
    EXPECT_EQ(refused, give_up) << rig.platform().notes();
    EXPECT_EQ(test_support::first_vpp_on(rig.platform()) >= 0, !give_up);
    EXPECT_EQ(rig.radio().records_programmed(), give_up ? 0 : 20);
  }
}

// ---- The restore command ----

TEST(RestoreCommandTest, NamesTheDeviceSettingQuotedWhenOneNamedThePort) {
  sim::RadioSettings radio = sound_radio();
  radio.corrupt_bytes_during_flash = 4;
  radio.failed_restores = 10;
  // The name holds a space and an apostrophe, which would both break an unquoted shell command.
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}, {"RADPROG_COM2", "/dev/it's usb"}});
  Rig rig(radio);
  rig.run({write_file("firmware.hex", kFile), "-2"});
  ASSERT_EQ(rig.platform().saves().size(), 1u);
  // In the shell an apostrophe inside single quotes is written '\'': close the quotes, add an
  // escaped apostrophe, open them again. The command also repeats -2 and the rate, so that it
  // reaches the same port in the same way.
  EXPECT_NE(rig.platform().notes().find("radprog: to restore it: RADPROG_COM2='/dev/it'\\''s usb' "
                                        "radprog-personality restore '" +
                                        rig.platform().saves()[0].path + "' -2 /9600\n"),
            std::string::npos)
      << rig.platform().notes();
  // With 20 good records in the flash the radio can take its personality back at once, so the
  // advice to flash it first must not appear.
  EXPECT_EQ(rig.platform().notes().find("needs flashing first"), std::string::npos)
      << "the flash is programmed";
}

// A long copy folder and a device setting of any length the platform takes (a by-id link,
// one with quotes to the setting's limit): the command is printed whole, on one line.
TEST(RestoreCommandTest, IsWholeAtEveryLengthOfTheSettings) {
  const std::string folder = "/keep/" + std::string(344, 'f');
  const std::string by_id =
      "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_" + std::string(160, 'A') + "-if00-port0";
  std::string quotes;
  while (quotes.size() + 4 < COM_DEVICE_CAPACITY - 1) quotes += "/'d'";
  for (const std::string& device : {by_id, quotes}) {
    sim::RadioSettings radio = sound_radio();
    radio.corrupt_bytes_during_flash = 4;
    radio.failed_restores = 10;
    Settings settings(Env{{"RADPROG_PERSONALITY_DIR", folder}, {"RADPROG_COM2", device}});
    Rig rig(radio);
    rig.run({write_file("firmware.hex", kFile), "-2"});
    ASSERT_EQ(rig.platform().saves().size(), 1u);
    std::string quoted_device;
    for (char c : device) quoted_device += c == '\'' ? std::string("'\\''") : std::string(1, c);
    EXPECT_NE(rig.platform().notes().find("radprog: to restore it: RADPROG_COM2='" + quoted_device +
                                          "' radprog-personality restore '" +
                                          rig.platform().saves()[0].path + "' -2 /9600\n"),
              std::string::npos)
        << device.size() << " characters of device:\n"
        << rig.platform().notes();
  }
}

// With a give-up time, a signal during the pause after the open still ends every wait that
// follows at once: the give-up's bookkeeping as the wake-up begins does not take the
// request for seen (the wake-up's replies, break and pauses would last their 10 s).
TEST(GiveUpTest, ASignalBeforeTheWakeUpEndsItsWaitsAtOnce) {
  Settings settings(Env{{"RADPROG_GIVE_UP", "60"}});
  sim::RadioSettings radio = sound_radio();
  radio.wake = sim::WakeBehaviour::kNever;
  Rig rig(radio);
  const sim::Time at = kSecond / 2;  // within the 36 ticks after the open
  rig.platform().abort_at(at);
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_LT(rig.platform().now() - at, kSecond) << rig.console();
  EXPECT_EQ(rig.radio().zero_commands(), 0);
}

// A second after Vpp goes on in a whole run of kFile, within its watchdog wait, under the
// settings in force; -1 when Vpp never goes on.
sim::Time in_the_watchdog_wait() {
  Rig reference;
  reference.run_with_file(kFile);
  const long vpp_on = test_support::first_vpp_on(reference.platform());
  return vpp_on < 0 ? -1 : reference.platform().signals()[vpp_on].time + kSecond;
}

// An exit at once (SIGINT, then SIGTERM during the watchdog wait, Vpp on): it still gives
// the restore command of the saved copy and the result line, last, prepared before the
// signals came; RTS and DTR on.
TEST(ExitAtOnceTest, GivesTheRestoreCommandAndTheResultLine) {
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
  const sim::Time at = in_the_watchdog_wait();
  ASSERT_GE(at, 0);

  Rig rig;
  rig.platform().abort_at(at, "SIGINT");
  rig.platform().exit_at_once_at(at);
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 128 + 15);
  ASSERT_EQ(rig.platform().saves().size(), 1u);
  const std::string ending =
      "radprog: SIGTERM, a second signal: RTS and DTR set on, exiting at once\n"
      "radprog: to restore it: radprog-personality restore '" +
      rig.platform().saves()[0].path +
      "' -1 /9600\n"
      "radprog: result: cancelled: cancelled after Vpp went on: the flash was not changed yet; "
      "flash it again to be sure (SIGINT, then SIGTERM: exited at once)\n";
  const std::string& notes = rig.platform().notes();
  EXPECT_TRUE(notes.size() >= ending.size() &&
              notes.compare(notes.size() - ending.size(), ending.size(), ending) == 0)
      << notes;
  EXPECT_TRUE(rig.platform().rts() && rig.platform().dtr());
}

// The exit at once appends the run log's line too, prepared as the account is, with its
// cause, its exit code and its end filled in by the exit; a log that could not be opened for
// it is said before the result line; and a log the end has written already gets no second
// line.
TEST(ExitAtOnceTest, AppendsTheRunLogsLineOnce) {
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
  const sim::Time at = in_the_watchdog_wait();
  ASSERT_GE(at, 0);
  const std::string exit_line =
      "radprog: SIGTERM, a second signal: RTS and DTR set on, exiting at once\n";
  const std::string result =
      "radprog: result: cancelled: cancelled after Vpp went on: the flash was not changed yet; "
      "flash it again to be sure (SIGINT, then SIGTERM: exited at once)\n";
  auto restore = [](const Rig& rig) {
    return "radprog: to restore it: radprog-personality restore '" +
           rig.platform().saves()[0].path + "' -1 /9600\n";
  };
  auto ends_with = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };

  {  // during the watchdog wait
    Rig rig;
    rig.platform().abort_at(at, "SIGINT");
    rig.platform().exit_at_once_at(at);
    EXPECT_EQ(rig.run_with_file(kFile).exit_code, 128 + 15);
    ASSERT_EQ(rig.platform().saves().size(), 1u);
    const std::string line = only_log_line(rig, "/keep/runs.jsonl");
    EXPECT_EQ(field(line, "result"), "cancelled");
    EXPECT_EQ(field(line, "exit_code"), "143");
    EXPECT_EQ(field(line, "abort_cause"), "SIGINT, then SIGTERM: exited at once");
    EXPECT_EQ(field(line, "personality_copy"), rig.platform().saves()[0].path);
    EXPECT_EQ(field(line, "flash"), "vpp-on");
    const std::time_t end = static_cast<std::time_t>(sim::kDefaultUtcAtStart + at / kSecond);
    char end_text[32];
    std::strftime(end_text, sizeof end_text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&end));
    EXPECT_EQ(field(line, "end"), end_text);
    EXPECT_TRUE(ends_with(rig.platform().notes(), exit_line + restore(rig) + result))
        << rig.platform().notes();
  }
  {  // a log that cannot be opened: said, and the restore command and the result line stay
    const std::string why = "cannot write /keep/runs.jsonl: it is a FIFO";
    Rig rig;
    rig.platform().fail_append(why);
    rig.platform().abort_at(at, "SIGINT");
    rig.platform().exit_at_once_at(at);
    EXPECT_EQ(rig.run_with_file(kFile).exit_code, 128 + 15);
    ASSERT_EQ(rig.platform().saves().size(), 1u);
    EXPECT_EQ(rig.platform().appended().count("/keep/runs.jsonl"), 0u);
    EXPECT_TRUE(ends_with(rig.platform().notes(),
                          exit_line + restore(rig) + "radprog: the run log was not written: " +
                              why + "\n" + result))
        << rig.platform().notes();
  }
  {  // as Vpp goes on, with no wait since the copy was saved: the account tells of both
    Rig rig;
    rig.platform().exit_at_once_at_rts_off();
    EXPECT_EQ(rig.run_with_file(kFile).exit_code, 128 + 15);
    ASSERT_EQ(rig.platform().saves().size(), 1u);
    const std::string line = only_log_line(rig, "/keep/runs.jsonl");
    EXPECT_EQ(field(line, "flash"), "vpp-on");
    EXPECT_EQ(field(line, "personality_copy"), rig.platform().saves()[0].path);
    EXPECT_TRUE(ends_with(rig.platform().notes(), exit_line + restore(rig) + result))
        << rig.platform().notes();
  }
  {  // the second signal just after the end wrote its line: that line only
    Rig rig;
    rig.platform().abort_at(at, "SIGINT");
    rig.platform().exit_at_once_after_append();
    EXPECT_EQ(rig.run_with_file(kFile).exit_code, 128 + 15);
    ASSERT_EQ(rig.platform().saves().size(), 1u);
    const std::string line = only_log_line(rig, "/keep/runs.jsonl");
    EXPECT_EQ(field(line, "exit_code"), "0");
    EXPECT_EQ(field(line, "abort_cause"), "SIGINT");
    EXPECT_TRUE(ends_with(rig.platform().notes(), exit_line + restore(rig) + result))
        << rig.platform().notes();
  }
}

// ---- The run log ----

// The refusals that come before the settings are read, the usage and a bad port number,
// write their line like every other refused end, in both programs.
TEST(RunLogTest, TheUsageAndABadPortNumberWriteTheirLineToo) {
  const std::string hex = write_file("firmware.hex", kFile);
  struct Refusal {
    bool companion;
    std::vector<std::string> args;
  };
  const Refusal refusals[] = {
      {false, {}}, {false, {hex, "-7"}}, {true, {}}, {true, {"save", "/out/p.bin", "-7"}}};
  for (const Refusal& refusal : refusals) {
    Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
    Rig rig;
    if (refusal.companion) {
      rig.run_personality(refusal.args);
    } else {
      rig.run(refusal.args);
    }
    const std::string line = only_log_line(rig, "/keep/runs.jsonl");
    EXPECT_NE(line.find("\"result\":\"refused\""), std::string::npos)
        << (refusal.companion ? "radprog-personality " : "radprog ") << refusal.args.size()
        << " arguments: " << line;
  }
}

TEST(RunLogTest, OneLineWithEveryFieldBesideTheCopies) {
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
  Rig rig;
  // A quote in the file name shows whether the log escapes its strings.
  std::string hex = write_file("fw\"1.hex", kFile);
  rig.run({hex, "/19200"});
  const std::string line = only_log_line(rig, "/keep/runs.jsonl");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.front(), '{');
  EXPECT_EQ(line.substr(line.size() - 2), "}\n");
  // The first line break is also the last character, so no value has brought in a raw line break
  // of its own.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  ASSERT_EQ(rig.platform().saves().size(), 1u);
  const sim::StoreSave& copy = rig.platform().saves()[0];
  std::string escaped_hex = hex;
  // Builds the text as the log should write it, with a backslash before the quote, because field()
  // returns strings with their escapes kept.
  escaped_hex.replace(escaped_hex.find('"'), 1, "\\\"");
  const std::map<std::string, std::string> expected = {
      {"start", "2026-12-21T11:30:00Z"},
      {"host", "bench-sim"},
      {"program", "radprog"},
      {"version", RADPROG_VERSION},
      {"port", "COM1"},
      {"device", "sim:COM1"},
      {"rate", "19200"},
      {"hex_file", escaped_hex},
      {"hex_records", "20"},
      {"hex_address_low", "256"},
      {"hex_address_high", "575"},
      {"revision", "129A"},
      {"personality_size", "6144"},
      {"personality_copy", copy.path},
      {"personality_sha256", digest_of(copy.bytes)},
      {"personality_copy_error", "null"},
      {"backup", "ok"},
      {"flash", "programmed"},
      {"zero", "ok"},
      {"erase", "ok"},
      {"records_programmed", "20"},
      {"resends", "0"},
      {"check", "intact"},
      {"restores", "0"},
      {"result", "programmed"},
      {"exit_code", "0"},
      {"abort_cause", "null"},
  };
  // Looks fields up by name, so their order in the line is free. A missing one shows up as
  // "<absent>" next to its name.
  for (const auto& [name, value] : expected) EXPECT_EQ(field(line, name), value) << name;
  // The end depends on how long the simulated run takes, so only the tens of minutes are fixed:
  // any time from 11:30 to 11:39 passes.
  EXPECT_EQ(field(line, "end").rfind("2026-12-21T11:3", 0), 0u);
  EXPECT_EQ(field(line, "hex_sha256").size(), 64u);
}

TEST(RunLogTest, TheRecordsDigestFollowsEveryRecordByte) {
  // Each call has its own Rig, so each log holds one line and only_log_line can be used for all
  // three runs.
  auto digest_for = [](const std::string& hex_text) {
    Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
    Rig rig;
    rig.run_with_file(hex_text);
    return field(only_log_line(rig, "/keep/runs.jsonl"), "hex_sha256");
  };
  // The second record's data changed, its checksum mended so that the file still checks.
  std::string changed = kFile;
  // Starts at index 1 to pass the colon that opens the first record.
  std::size_t second = changed.find(':', 1);
  std::string record = changed.substr(second, changed.find('\r', second) - second);
  std::string mended = hex_line(0x0110, 0x00, std::vector<std::uint8_t>(16, 0x5A));
  // The new record must be exactly as long as the old one, so that the rest of the file stays as
  // it was.
  ASSERT_EQ(record.size(), mended.size()) << record;
  // Guards the test itself: if the data were 0x5A already, nothing would change and the last check
  // would fail for the wrong reason.
  ASSERT_NE(record, mended);
  changed.replace(second, record.size(), mended);
  const std::string first = digest_for(kFile);
  EXPECT_EQ(digest_for(kFile), first) << "the same records give the same digest";
  EXPECT_NE(digest_for(changed), first);
}

TEST(RunLogTest, AFailedCopyIsSaid) {
  // A copy that cannot be saved ends the run before Vpp goes on; the log says why.
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}, {"RADPROG_EXIT_CODES", "detailed"}});
  Rig rig;
  rig.platform().fail_saves("cannot write /keep/x: No space left on device");
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 5);
  const std::string line = only_log_line(rig, "/keep/runs.jsonl");
  EXPECT_EQ(field(line, "personality_copy"), "null");
  EXPECT_EQ(field(line, "personality_sha256"), "null");
  EXPECT_EQ(field(line, "personality_copy_error"), "cannot write /keep/x: No space left on device");
  // The backup read from the radio is good; only saving it failed. The log keeps the two apart,
  // and a failed save alone is enough to leave the radio unflashed.
  EXPECT_EQ(field(line, "backup"), "ok");
  EXPECT_EQ(field(line, "flash"), "untouched");
  EXPECT_EQ(field(line, "result"), "untouched");
}

TEST(RunLogTest, AnAbortsCauseAndTheEndOfACancelledRun) {
  sim::RadioSettings radio = sound_radio();
  radio.erase_time = 5 * kSecond;
  sim::Time erase = time_of_first_send(radio, kFile, std::string(1, '\x01'));
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}, {"RADPROG_EXIT_CODES", "detailed"}});
  Rig rig(radio);
  // One second into an erase of five, so the abort arrives while the loader is still busy. The
  // cause is free text and must reach the log unchanged.
  rig.platform().abort_at(erase + kSecond, "SIGHUP from process 77");
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 6);
  const std::string line = only_log_line(rig, "/keep/runs.jsonl");
  EXPECT_EQ(field(line, "abort_cause"), "SIGHUP from process 77");
  EXPECT_EQ(field(line, "zero"), "ok");
  EXPECT_EQ(field(line, "erase"), "cut-short");
  // A cut-short erase leaves the flash in an unknown state, so the log does not claim that it is
  // either erased or whole.
  EXPECT_EQ(field(line, "flash"), "erased-or-partly-programmed");
  EXPECT_EQ(field(line, "records_programmed"), "0");
  EXPECT_EQ(field(line, "check"), "not-run");
  EXPECT_EQ(field(line, "result"), "cancelled");
  // The log records the code the process really returns, here the detailed one.
  EXPECT_EQ(field(line, "exit_code"), "6");
}

TEST(RunLogTest, SettingsChooseTheFileOrNone) {
  {
    Settings settings(
        Env{{"RADPROG_PERSONALITY_DIR", "/keep"}, {"RADPROG_RUN_LOG", "/var/log/r.jsonl"}});
    Rig rig;
    rig.run_with_file(kFile);
    // Exactly one file was written, so naming a log replaces the default /keep/runs.jsonl and does
    // not add to it.
    EXPECT_EQ(rig.platform().appended().size(), 1u);
    EXPECT_EQ(field(only_log_line(rig, "/var/log/r.jsonl"), "result"), "programmed");
  }
  {
    Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}, {"RADPROG_RUN_LOG", "off"}});
    Rig rig;
    rig.run_with_file(kFile);
    EXPECT_TRUE(rig.platform().appended().empty());
  }
  // A name without a folder, an empty one, one that ends in a slash and one with a tab are all
  // refused before the port opens, and no log is written anywhere in their place.
  for (const char* value : {"runs.jsonl", "", "/var/log/", "/var/log/a\tb"}) {
    Settings settings(Env{{"RADPROG_RUN_LOG", value}});
    Rig rig;
    EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1) << value;
    EXPECT_EQ(rig.platform().open_count(), 0);
    EXPECT_TRUE(rig.platform().appended().empty());
  }
}

TEST(RunLogTest, ALogThatCannotBeWrittenIsSaidBeforeTheResult) {
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
  Rig rig;
  rig.platform().fail_append("cannot open /keep/runs.jsonl: Read-only file system");
  // A radio that was programmed well still counts as a success when its log line is lost.
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 0);
  // Searching only the part before the result proves the order: the result line has to stay the
  // last one.
  EXPECT_NE(test_support::notes_before_result(rig.platform().notes())
                .find("radprog: the run log was not written: cannot open /keep/runs.jsonl: "
                      "Read-only file system\n"),
            std::string::npos)
      << rig.platform().notes();
}

TEST(RunLogTest, TheCompanionWritesOneToo) {
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
  Rig rig;
  EXPECT_EQ(rig.run_personality({"save", "/out/p.bin"}).exit_code, 0);
  const std::string line = only_log_line(rig, "/keep/runs.jsonl");
  EXPECT_EQ(field(line, "program"), "radprog-personality");
  EXPECT_EQ(field(line, "command"), "save");
  // Only the companion's fields that matter for a save are checked, and its result word is "done"
  // where the main program would say "programmed".
  EXPECT_EQ(field(line, "personality_file"), "/out/p.bin");
  EXPECT_EQ(field(line, "revision"), "129A");
  EXPECT_EQ(field(line, "result"), "done");
  EXPECT_EQ(field(line, "exit_code"), "0");
  EXPECT_EQ(test_support::result_line(rig.platform().notes()),
            "radprog-personality: result: done: the radio's personality is saved in /out/p.bin");
}

// The end spends the run's record: a step of the program run after a whole run in the same
// process (no entry starts it) ends as a step, reads nothing the run left, and keeps no log.
TEST(RunLogTest, AStepAfterAWholeRunEndsAsAStepAndWritesNoLine) {
  Settings settings(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
  Rig rig;
  EXPECT_EQ(
      rig.run_personality({"compare", write_file("same.bin", std::string(6144, 'x'))}).exit_code,
      1);
  EXPECT_FALSE(rig.run_step([] { shut_down_with_code(1); }));
  EXPECT_EQ(rig.exit_code(), 1);
  only_log_line(rig, "/keep/runs.jsonl");  // the companion's alone
  EXPECT_EQ(test_support::result_line(rig.platform().notes()),
            "radprog-personality: result: ended: the step ended");
}

// radprog-personality runs without a folder for the copies, and so without the default log
// beside them: it says so, unless saving is off or RADPROG_RUN_LOG names the log.
TEST(RunLogTest, TheCompanionSaysWhenNoFolderHoldsTheDefaultLog) {
  const std::string kNote =
      "radprog-personality: no run log is kept: RADPROG_PERSONALITY_DIR, XDG_STATE_HOME and "
      "HOME name no folder for it; set RADPROG_RUN_LOG to a file, or to \"off\"\n";
  struct Case {
    const char* name;
    Env settings;
    bool noted;
    const char* log;  // where the line goes, or null
  };
  const Case cases[] = {
      {"StateHomeTooLong",
       {{"XDG_STATE_HOME", "/" + std::string(400, 's')}, {"HOME", ""}},
       true,
       nullptr},
      {"StateHomeWithALineEnd", {{"XDG_STATE_HOME", "/state\nx"}, {"HOME", ""}}, true, nullptr},
      {"NoHome", {{"HOME", ""}}, true, nullptr},
      {"SavingOff", {{"RADPROG_PERSONALITY_DIR", "off"}}, false, nullptr},
      {"LogNamed",
       {{"XDG_STATE_HOME", "/" + std::string(400, 's')}, {"RADPROG_RUN_LOG", "/var/log/r.jsonl"}},
       false,
       "/var/log/r.jsonl"},
  };
  for (const Case& c : cases) {
    Settings settings(c.settings);
    Rig rig;
    EXPECT_EQ(rig.run_personality({"save", "/out/p.bin"}).exit_code, 0) << c.name;
    EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()), c.noted ? kNote : "")
        << c.name;
    EXPECT_EQ(rig.platform().appended().size(), c.log != nullptr ? 1u : 0u) << c.name;
    if (c.log != nullptr) {
      EXPECT_EQ(field(only_log_line(rig, c.log), "result"), "done");
    }
  }
}

// ---- The run log's line is strictly JSON, whatever its values hold ----

// The reader the run log's tests judge by refuses what the log once wrote, and what other
// strict readers refuse.
TEST(StrictJsonTest, RefusesWhatIsNotStrictlyJsonAndDecodesWhatIs) {
  const std::pair<const char*, std::string> refused[] = {
      {"cut inside a string", "{\"hex_file\":\"/tmp/./././.}\n"},
      {"a byte that is not UTF-8", "{\"a\":\"\xff\"}"},
      {"an overlong form", "{\"a\":\"\xc0\xaf\"}"},
      {"an encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}"},
      {"a character cut short", "{\"a\":\"\xc3\"}"},
      {"a lone surrogate escape", "{\"a\":\"\\udc80\"}"},
      {"a raw control character", "{\"a\":\"x\ty\"}"},
      {"a name twice", "{\"a\":1,\"a\":2}"},
      {"a leading zero", "{\"a\":01}"},
      {"a trailing comma", "{\"a\":1,}"},
      {"two values", "{}{}"},
  };
  for (const auto& [what, text] : refused) {
    test_support::JsonValue value;
    std::string error;
    EXPECT_FALSE(test_support::parse_strict_json(text, &value, &error)) << what;
  }
  test_support::JsonValue value;
  std::string error;
  ASSERT_TRUE(test_support::parse_strict_json(
      "{\"a\":\"\\u00e9\\ud83d\\ude00\xc3\xa9\\\"\",\"b\":[\"x\"],\"c\":-1.5e3,\"d\":null}\n",
      &value, &error))
      << error;
  EXPECT_EQ(value.member("a")->text, "\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9\"");
  EXPECT_EQ(value.member("b")->items.size(), 1u);
  EXPECT_EQ(value.member("c")->text, "-1.5e3");
}

// The bytes of `text` as lower-case hexadecimal.
std::string hex_of(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : text) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD
const std::string kE = "\xc3\xa9";                // é, two bytes in UTF-8

// What a run's values hold. Each run is cancelled by a signal during the erase, so that its
// line has a copy, an abort's cause and every phase.
struct LogValueCase {
  const char* name;
  // Makes what the run needs and returns its arguments (the program's words after its name).
  std::function<std::vector<std::string>()> arguments;
  Env settings;
  std::string cause;  // the abort's cause
  bool companion;     // radprog-personality save, not radprog
  // The values the line gives, each whole or (named in "cut") shortened, given the
  // arguments.
  std::function<std::map<std::string, std::string>(const std::vector<std::string>&)> values;
  std::vector<std::string> must_cut;
};

void PrintTo(const LogValueCase& c, std::ostream* out) { *out << c.name; }

class LogValueTest : public testing::TestWithParam<LogValueCase> {};

// Every line parses strictly, fits the line size, carries every field a plain run's line
// has, "result" and "exit_code" as the run ended, and each value whole or, named in "cut",
// cut short at a character boundary.
TEST_P(LogValueTest, EveryLineIsJsonWithEveryFieldAndValuesWholeOrMarkedCut) {
  const LogValueCase& c = GetParam();
  Env env = c.settings;
  if (env.count("RADPROG_PERSONALITY_DIR") == 0) env["RADPROG_PERSONALITY_DIR"] = "/keep";
  const std::string log_path = env["RADPROG_PERSONALITY_DIR"] + "/runs.jsonl";
  auto run = [&](const std::vector<std::string>& args, const std::string& cause,
                 std::string* notes) {
    Settings settings(env);
    sim::RadioSettings radio = sound_radio();
    radio.erase_time = 5 * kSecond;
    Rig rig(radio);
    int code;
    if (c.companion) {
      rig.platform().abort_at(kSecond, cause);
      code = rig.run_personality(args).exit_code;
    } else {
      rig.platform().abort_at(time_of_first_send(radio, kFile, std::string(1, '\x01')) + kSecond,
                              cause);
      code = rig.run(args).exit_code;
    }
    *notes = rig.platform().notes();
    const std::string line = only_log_line(rig, log_path);
    test_support::JsonValue value;
    std::string error;
    test_support::parse_strict_json(line, &value, &error);
    value.text = std::to_string(code);  // the exit code, beside the parsed line
    return value;
  };
  // A plain run of the same program: the fields every line must have.
  std::string plain_notes;
  const std::vector<std::string> plain_args =
      c.companion ? std::vector<std::string>{"save", "/out/p.bin"}
                  : std::vector<std::string>{write_file("plain.hex", kFile)};
  const test_support::JsonValue plain = run(plain_args, "SIGTERM", &plain_notes);
  ASSERT_FALSE(plain.members.empty());
  ASSERT_EQ(plain.member("cut"), nullptr);

  const std::vector<std::string> args = c.arguments();
  std::string notes;
  const test_support::JsonValue line = run(args, c.cause, &notes);
  ASSERT_FALSE(line.members.empty());
  for (const auto& [name, value] : plain.members) {
    EXPECT_NE(line.member(name), nullptr) << name << " is missing";
  }
  // "result" and "exit_code" are the run's: the word of the result line of the plain run,
  // which ended the same way, and the exit code.
  const std::string result = test_support::result_line(plain_notes);
  const std::string prefix = c.companion ? "radprog-personality: result: " : "radprog: result: ";
  ASSERT_EQ(result.rfind(prefix, 0), 0u) << result;
  ASSERT_NE(line.member("result"), nullptr);
  ASSERT_NE(line.member("exit_code"), nullptr);
  EXPECT_EQ(line.member("result")->text,
            result.substr(prefix.size(), result.find(':', prefix.size()) - prefix.size()));
  EXPECT_EQ(line.member("exit_code")->text, line.text);
  EXPECT_EQ(line.text, plain.text) << "the runs ended alike";

  std::vector<std::string> cut;
  if (const test_support::JsonValue* list = line.member("cut")) {
    for (const test_support::JsonValue& item : list->items) cut.push_back(item.text);
  }
  auto is_cut = [&](const std::string& name) {
    return std::find(cut.begin(), cut.end(), name) != cut.end();
  };
  const std::map<std::string, std::string> values = c.values(args);
  for (const std::string& name : c.must_cut) EXPECT_TRUE(is_cut(name)) << name << " not cut";
  for (const std::string& name : cut) {
    EXPECT_EQ(values.count(name), 1u) << name << " was cut, but it is not a long value";
  }
  for (const auto& [name, whole] : values) {
    const test_support::JsonValue* value = line.member(name);
    ASSERT_NE(value, nullptr) << name << " is missing";
    if (is_cut(name)) {
      EXPECT_LT(value->text.size(), whole.size()) << name;
      EXPECT_EQ(whole.compare(0, value->text.size(), value->text), 0)
          << name << " is not the start of its value";
    } else {
      EXPECT_EQ(value->text, whole) << name;
    }
  }
}

// A path of about 3800 bytes that leads to `file` in the scratch folder: "./" again and again.
std::string long_path_to(const std::string& file) {
  const std::string path = write_file(file, kFile);
  const std::size_t slash = path.rfind('/');
  std::string dots;
  while (dots.size() < 3800) dots += "./";
  return path.substr(0, slash + 1) + dots + path.substr(slash + 1);
}

// A HEX file whose name is no UTF-8: a stray byte, a lead byte without its follower, an
// overlong '/', an encoded surrogate, a code point past U+10FFFF.
const std::string kNotUtf8Name = "fw-\xff\xfe-\xc3(-\xc0\xaf-\xed\xa0\x80-\xf4\x90\x80\x80.hex";
std::string not_utf8_replaced(const std::string& folder) {
  const std::string r = kReplacement;
  return folder + "fw-" + r + r + "-" + r + "(-" + r + r + "-" + r + r + r + "-" + r + r + r + r +
         ".hex";
}
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

const std::string kControlCause = "SIGTERM from \x01\x1b[31m\x7f\t\r\n\"\\ me";
std::string long_cause() {
  std::string cause;
  while (cause.size() < 5000) cause += "x" + kE + "\x01";
  return cause;
}

const LogValueCase kLogValueCases[] = {
    {"LongHexFileName",
     [] { return std::vector<std::string>{long_path_to("long.hex")}; },
     {},
     "SIGTERM",
     false,
     [](const std::vector<std::string>& a) {
       return std::map<std::string, std::string>{{"hex_file", a[0]}};
     },
     {"hex_file"}},
    {"LongNameOfTwoByteCharacters",
     [] {
       std::string name;
       for (int i = 0; i < 120; ++i) name += kE;  // 240 bytes: a name holds 255 at most
       const std::string folder = test_path(name);
       std::filesystem::create_directories(folder);
       test_support::write_bytes(folder + "/fw.hex", kFile);
       std::string path = folder;
       while (path.size() < 3700) path += "/../" + name;
       return std::vector<std::string>{path + "/fw.hex"};
     },
     {},
     "SIGTERM",
     false,
     [](const std::vector<std::string>& a) {
       return std::map<std::string, std::string>{{"hex_file", a[0]}};
     },
     {"hex_file"}},
    {"NameThatIsNotUtf8",
     [] { return std::vector<std::string>{write_file(kNotUtf8Name, kFile)}; },
     {},
     "SIGTERM",
     false,
     [](const std::vector<std::string>& a) {
       return std::map<std::string, std::string>{{"hex_file", not_utf8_replaced(folder_of(a[0]))},
                                                 {"hex_file_hex", hex_of(a[0])}};
     },
     {}},
    {"ControlCharacters",
     [] { return std::vector<std::string>{write_file("fw\t\x01\x1b[1m\x7f\"\\.hex", kFile)}; },
     {},
     kControlCause,
     false,
     [](const std::vector<std::string>& a) {
       return std::map<std::string, std::string>{{"hex_file", a[0]},
                                                 {"abort_cause", kControlCause}};
     },
     {}},
    {"LongAbortCause",
     [] { return std::vector<std::string>{write_file("fw.hex", kFile)}; },
     {},
     long_cause(),
     false,
     [](const std::vector<std::string>&) {
       return std::map<std::string, std::string>{{"abort_cause", long_cause()}};
     },
     {"abort_cause"}},
    // The longest copy folder the settings take, a long name that is not UTF-8 and a long
    // cause, all in one line.
    {"LargestSettings",
     [] {
       const std::string file = write_file(kNotUtf8Name, kFile);
       std::string path = folder_of(file);
       while (path.size() < 3800) path += "./";
       return std::vector<std::string>{path + kNotUtf8Name};
     },
     {{"RADPROG_PERSONALITY_DIR", "/keep/" + std::string(350, 'd')}},
     long_cause(),
     false,
     [](const std::vector<std::string>& a) {
       return std::map<std::string, std::string>{{"hex_file", not_utf8_replaced(folder_of(a[0]))},
                                                 {"hex_file_hex", hex_of(a[0])},
                                                 {"abort_cause", long_cause()}};
     },
     {"hex_file", "hex_file_hex", "abort_cause"}},
    {"LongPersonalityFile",
     [] {
       std::string path = "/out/";
       while (path.size() < 3900) path += kE + "/";
       return std::vector<std::string>{"save", path + "p.bin"};
     },
     {},
     "SIGTERM",
     true,
     [](const std::vector<std::string>& a) {
       return std::map<std::string, std::string>{{"personality_file", a[1]}};
     },
     {"personality_file"}},
};

INSTANTIATE_TEST_SUITE_P(Values, LogValueTest, testing::ValuesIn(kLogValueCases),
                         [](const testing::TestParamInfo<LogValueCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace scenario
