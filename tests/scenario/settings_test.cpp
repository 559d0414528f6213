// The configuration files: a setting in the system's file, overridden by the user's, and
// by the environment; a value written with spaces or quotes; where each value came from in
// the trace's header and the run log; and every fault of a file named with its file and
// line before the port opens (exit code 1, the radio untouched).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string kFile = hex_file_text(4);
const std::string kSystem = sim::SimPlatform::kSystemSettingsPath;
const std::string kUser = sim::SimPlatform::kUserSettingsPath;

// No setting in the environment for a test but those it gives; all put back after it.
using Env = std::map<std::string, std::string>;

// Clears the names in SETTING_NAMES from the process environment for as long as it lives, so that
// a variable set on the machine running the tests can't override a value from the simulated files.
// It must outlive the run under test, so each test declares it before its Rig. Pass only names
// found in SETTING_NAMES: the destructor removes no others, and another name would leak into later
// tests.
class CleanEnvironment {
 public:
  explicit CleanEnvironment(const Env& values = Env{}) {
    for (const char* name : SETTING_NAMES) {
      // Copied into a string before unsetenv, which may invalidate the pointer getenv returned.
      // Names that were not set get no entry, and so stay unset when the rest is put back.
      if (const char* value = getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
    if (const char* home = getenv("HOME")) saved_home_ = home;
    // A known HOME gives the "$HOME/x.jsonl" case its force: if expanded it would be the absolute
    // path /home/me/x.jsonl and be accepted, so its refusal shows that nothing was expanded.
    setenv("HOME", "/home/me", 1);
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~CleanEnvironment() {
    // Removes what the test itself gave before the saved values return. A RADPROG_EXIT_CODES given
    // by the test but absent before has no entry in saved_, so this loop alone gets rid of it.
    for (const char* name : SETTING_NAMES) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    setenv("HOME", saved_home_.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
  std::string saved_home_ = "/root";
};

// Returns whole lines, from the "#" up to but not including the newline. The pattern starts with a
// newline, so it matches only at the start of a line and never on the first line of the trace.
// Stepping past that newline also moves the next search beyond this match. A last line without a
// newline is still returned whole, since substr clamps the oversized length.
std::vector<std::string> header_lines(const std::string& trace, const std::string& start) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = trace.find("\n# " + start, at)) != std::string::npos) {
    ++at;
    lines.push_back(trace.substr(at, trace.find('\n', at) - at));
  }
  return lines;
}

TEST(SettingsTest, TheEnvironmentOverridesTheUsersFileWhichOverridesTheSystems) {
  CleanEnvironment environment(Env{{"RADPROG_EXIT_CODES", "detailed"}});
  Rig rig;
  rig.platform().set_settings_file(SETTINGS_SYSTEM_FILE,
                                   "# the bench's defaults\n"
                                   "RADPROG_RUN_LOG=/var/log/radprog/system.jsonl\n"
                                   "RADPROG_EXIT_CODES=not-even-valid\n"
                                   "\n"
                                   "RADPROG_PERSONALITY_DIR=/srv/copies\n");
  // The blanks around "=" and at the end of the line are dropped, while the one inside "radio
  // logs" is kept, as the key looked up below shows.
  rig.platform().set_settings_file(SETTINGS_USER_FILE,
                                   "RADPROG_RUN_LOG = /home/me/radio logs/runs.jsonl  \n");
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  // The user's log, the system's folder, the environment's exit codes (the system's
  // unusable value never read).
  const auto& appended = rig.platform().appended();
  // Must stop the test on failure, because at() below throws if there is no entry for this path.
  ASSERT_EQ(appended.count("/home/me/radio logs/runs.jsonl"), 1u);
  EXPECT_EQ(appended.count("/var/log/radprog/system.jsonl"), 0u);
  EXPECT_NE(rig.platform().notes().find("the personality is saved in /srv/copies/"),
            std::string::npos);
  EXPECT_EQ(
      header_lines(rig.platform().trace(), "setting: "),
      (std::vector<std::string>{"# setting: RADPROG_PERSONALITY_DIR from " + kSystem + " line 5",
                                "# setting: RADPROG_RUN_LOG from " + kUser + " line 1",
                                "# setting: RADPROG_EXIT_CODES from the environment"}));
  const std::string& line = appended.at("/home/me/radio logs/runs.jsonl").at(0);
  EXPECT_NE(line.find("\"settings\":\"RADPROG_PERSONALITY_DIR from " + kSystem +
                      " line 5; RADPROG_RUN_LOG from " + kUser +
                      " line 1; RADPROG_EXIT_CODES from the environment\""),
            std::string::npos)
      << line;
}

TEST(SettingsTest, AValueIsTakenAsWrittenNeverExpanded) {
  struct Case {
    std::string line;
    std::string log;  // where the run log went; "" when the setting was refused
  };
  const Case cases[] = {
      {"RADPROG_RUN_LOG=\"/home/me/spaced log \"",
       "/home/me/spaced log "},                                      // quotes keep the blank
      {"RADPROG_RUN_LOG=/home/me/a#b.jsonl", "/home/me/a#b.jsonl"},  // '#' inside a value
      {"  RADPROG_RUN_LOG=/home/me/x.jsonl\r", "/home/me/x.jsonl"},  // a DOS line end
      {"RADPROG_RUN_LOG=$HOME/x.jsonl", ""},                         // no expansion: relative
      {"RADPROG_RUN_LOG=~/x.jsonl", ""},
  };
  for (const Case& c : cases) {
    CleanEnvironment environment(Env{{"RADPROG_PERSONALITY_DIR", "off"}});
    Rig rig;
    // The added newline completes the "\r" of the DOS case to "\r\n"; the log's path must then
    // come out without the "\r".
    rig.platform().set_settings_file(SETTINGS_USER_FILE, c.line + "\n");
    const int code = rig.run_with_file(kFile).exit_code;
    // Unexpanded, these values begin with "$" or "~" rather than "/", so they are refused as not
    // absolute, before the port opens.
    if (c.log.empty()) {
      EXPECT_EQ(code, 1) << c.line;
      EXPECT_FALSE(rig.platform().port_open());
      EXPECT_NE(rig.platform().notes().find("RADPROG_RUN_LOG (in " + kUser +
                                            " line 1) must be the absolute path"),
                std::string::npos)
          << c.line;
    } else {
      EXPECT_EQ(code, 0) << c.line;
      EXPECT_EQ(rig.platform().appended().count(c.log), 1u) << c.line;
    }
  }
}

// One faulty file and the complaint it must cause. The note leaves out the "radprog: " prefix and
// the newline, which the test adds.
struct BadFileCase {
  const char* name;
  std::int16_t which;
  std::string text;
  bool unreadable;
  std::string note;  // the whole line on standard error
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of BadFileCase;
// without it a failure would print the struct as raw bytes.
void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }

class BadSettingsFileTest : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadSettingsFileTest, IsNamedWithItsLineBeforeThePortOpens) {
  const BadFileCase& c = GetParam();
  CleanEnvironment environment;
  Rig rig;
  rig.platform().set_settings_file(c.which, c.text, c.unreadable);
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1);
  const std::string& notes = rig.platform().notes();
  // Only the first line is compared; later notes are not checked. With no newline at all, npos + 1
  // wraps to 0 and the empty string fails the comparison.
  EXPECT_EQ(notes.substr(0, notes.find('\n') + 1), "radprog: " + c.note + "\n");
  EXPECT_EQ(rig.console().find("Opening port"), std::string::npos);
  EXPECT_TRUE(rig.platform().signals().empty());
  EXPECT_TRUE(rig.sent_bytes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingsFileTest,
    testing::Values(
        BadFileCase{"NoEquals", SETTINGS_SYSTEM_FILE, "# ok\nRADPROG_COM1 /dev/ttyUSB0\n", false,
                    kSystem + " line 2: not a setting: NAME=value expected"},
        BadFileCase{"TheShortName", SETTINGS_USER_FILE, "COM1=/dev/ttyUSB0\n", false,
                    kUser + " line 1: COM1 is not a setting: its name is RADPROG_COM1"},
        BadFileCase{"UnknownName", SETTINGS_USER_FILE, "\n\nRADPROG_COM5=/dev/ttyUSB4\n", false,
                    kUser + " line 3: \"RADPROG_COM5\" is not a setting radprog reads"},
        BadFileCase{"GivenTwice", SETTINGS_USER_FILE,
                    "RADPROG_GIVE_UP=60\nRADPROG_COM1=/dev/ttyS1\nRADPROG_GIVE_UP=30\n", false,
                    kUser + " line 3: RADPROG_GIVE_UP is set already, on line 1"},
        BadFileCase{"ControlCharacter", SETTINGS_SYSTEM_FILE,
                    std::string("RADPROG_COM1=/dev/tty\x1b[0mUSB0\n"), false,
                    kSystem + " line 1: holds a control character"},
        BadFileCase{"ValueTooLong", SETTINGS_USER_FILE,
                    "RADPROG_TRACE=/" + std::string(1100, 'x') + "\n", false,
                    kUser + " line 1: the value of RADPROG_TRACE is longer than 1023 bytes"},
        BadFileCase{"Unreadable", SETTINGS_USER_FILE, "", true,
                    kUser + ": cannot be read: Permission denied"},
        BadFileCase{"AnUnusableValue", SETTINGS_SYSTEM_FILE, "RADPROG_GIVE_UP=soon\n", false,
                    "RADPROG_GIVE_UP (in " + kSystem +
                        " line 1) must be a whole number of seconds from 1 to 86400"}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

// The fault is the same as for radprog, but radprog-personality ends with exit code 2 where
// radprog ends with 1.
TEST(SettingsTest, TheCompanionsReadTheSameFilesAndRefuseTheSameFaults) {
  CleanEnvironment environment;
  Rig rig;
  rig.platform().set_settings_file(SETTINGS_USER_FILE, "COM2=/dev/ttyUSB0\n");
  EXPECT_EQ(rig.run_personality({"save", "/tmp/copy.bin"}).exit_code, 2);
  EXPECT_NE(rig.platform().notes().find(kUser + " line 1: COM2 is not a setting"),
            std::string::npos);
  EXPECT_FALSE(rig.platform().port_open());
  EXPECT_TRUE(rig.platform().signals().empty());
}

// ---- Names that survive a replug ----

port_list adapter_list() {
  port_list list{};
  // The list starts zeroed, so this takes slot 0 and leaves the count at 1.
  port_entry& port = list.ports[list.port_count++];
  std::snprintf(port.device, sizeof port.device, "/dev/ttyUSB0");
  std::snprintf(port.by_id, sizeof port.by_id, "/dev/serial/by-id/usb-FTDI_A10K3XYZ-if00-port0");
  return list;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
int count_of(const std::string& text, const std::string& piece) {
  int count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST(StableNameTest, ANumberedUsbNodeIsToldItsStableNameOnce) {
  const std::string note =
      "radprog: /dev/ttyUSB0 names whichever adapter the kernel numbers so, and may name another "
      "after a replug: this adapter's own name is /dev/serial/by-id/usb-FTDI_A10K3XYZ-if00-port0 "
      "(radprog-check ports --save COM1 /dev/ttyUSB0 puts it in RADPROG_COM1)\n";
  struct Case {
    const char* setting;  // RADPROG_COM1 in the user's file; nullptr: unset
    bool told;
  };
  // Only the exact device name in the list brings the note. "/dev/ttyUSB0x" merely begins with it,
  // so a comparison by prefix would fail here.
  const Case cases[] = {{"/dev/ttyUSB0", true},
                        {"/dev/serial/by-id/usb-FTDI_A10K3XYZ-if00-port0", false},
                        {"/dev/ttyUSB0x", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    CleanEnvironment environment(Env{{"RADPROG_PERSONALITY_DIR", "off"}});
    Rig rig;
    rig.platform().set_port_list(adapter_list());
    if (c.setting != nullptr) {
      rig.platform().set_settings_file(SETTINGS_USER_FILE,
                                       std::string("RADPROG_COM1=") + c.setting + "\n");
    }
    EXPECT_EQ(rig.run_with_file(kFile).exit_code, 0);
    EXPECT_EQ(count_of(rig.platform().notes(), note), c.told ? 1 : 0)
        << (c.setting ? c.setting : "unset") << "\n"
        << rig.platform().notes();
    // The shorter piece also catches a note about another adapter or in other words, which the
    // count of the full text would miss.
    EXPECT_EQ(count_of(rig.platform().notes(), "names whichever adapter"), c.told ? 1 : 0);
  }
}

// Ten failed restores leave the personality corrupted, and the notes then give a command for
// restoring it by hand. That command must carry the configured by-id path, not the numbered node,
// together with the path of the copy saved in this run.
TEST(StableNameTest, TheRestoreCommandNamesThePortAsConfigured) {
  CleanEnvironment environment(Env{{"RADPROG_PERSONALITY_DIR", "/keep"}});
  sim::RadioSettings radio = sound_radio();
  radio.corrupt_bytes_during_flash = 4;
  radio.failed_restores = 10;
  Rig rig(radio);
  rig.platform().set_settings_file(SETTINGS_USER_FILE,
                                   "RADPROG_COM1=/dev/serial/by-id/usb-FTDI_A10K3XYZ-if00-port0\n");
  rig.run_with_file(kFile);
  // Stops the test unless there is exactly one save, since saves()[0] is read below.
  ASSERT_EQ(rig.platform().saves().size(), 1u);
  EXPECT_NE(
      rig.platform().notes().find("radprog: to restore it: "
                                  "RADPROG_COM1='/dev/serial/by-id/usb-FTDI_A10K3XYZ-if00-port0' "
                                  "radprog-personality restore '" +
                                  rig.platform().saves()[0].path + "' -1 /9600\n"),
      std::string::npos)
      << rig.platform().notes();
}

}  // namespace
}  // namespace scenario
