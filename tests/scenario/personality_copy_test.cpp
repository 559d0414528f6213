// radprog's copy of the verified personality on disk (the simulated store records it):
// the folder the settings choose, the file written before the Vpp supply goes on, the
// notes on standard error, and the restore command at every end that leaves the radio
// unrestored. Standard output stays as it is without the copy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ostream>

#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string kFile = hex_file_text(3);

// Sets the three environment variables the folder comes from; null unsets one.
void set_folder_settings(const char* dir, const char* state, const char* home) {
  auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  };
  set("RADPROG_PERSONALITY_DIR", dir);
  set("XDG_STATE_HOME", state);
  set("HOME", home);
}

// The name a copy made at virtual time `t` gets: the sim's wall clock starts at
// 2026-12-21 11:30:00 UTC, and a run saves within its first minute.
std::string copy_name(const std::string& revision, const std::string& size, sim::Time t) {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%s-20261221T1130%02dZ.bin", revision.c_str(), size.c_str(),
                static_cast<int>(t / sim::kUnitsPerSecond));
  return name;
}

// The console of the same run with no copy kept.
std::string console_without_copy(const sim::RadioSettings& settings,
                                 const std::vector<std::string>& args) {
  set_folder_settings("off", nullptr, nullptr);
  Rig rig(settings);
  rig.run(args);
  EXPECT_TRUE(rig.platform().saves().empty());
  return rig.console();
}

struct CopyCase {
  const char* name;
  std::uint8_t size_code;
  std::uint8_t revision_high;
  std::uint8_t revision_low;
  std::string revision;
  std::string size;
  std::size_t bytes;
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class CopyTest : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyTest, VerifiedBackupIsSavedWholeBeforeVppGoesOn) {
  const CopyCase& c = GetParam();
  sim::RadioSettings settings = sound_radio();
  settings.size_code = c.size_code;
  settings.revision_high = c.revision_high;
  settings.revision_low = c.revision_low;
  std::string hex = write_file("firmware.hex", kFile);
  std::string plain = console_without_copy(settings, {hex});

  set_folder_settings("/var/keep/", nullptr, nullptr);
  Rig rig(settings);
  sim::RunResult result = rig.run({hex});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(rig.console(), plain) << "the copy changes nothing on standard output";
  const std::vector<sim::StoreSave>& saves = rig.platform().saves();
  ASSERT_EQ(saves.size(), 1u);
  const sim::StoreSave& save = saves[0];
  EXPECT_EQ(save.path, "/var/keep/" + copy_name(c.revision, c.size, save.time));
  EXPECT_EQ(save.bytes.size(), c.bytes);
  EXPECT_EQ(save.bytes, rig.radio().original_eeprom());
  EXPECT_FALSE(save.replace) << "a copy never replaces another";
  EXPECT_EQ(save.result, STORE_OK);
  long vpp_on = test_support::first_vpp_on(rig.platform());
  ASSERT_GE(vpp_on, 0);
  EXPECT_LE(save.signals_before, static_cast<std::size_t>(vpp_on));
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
            "radprog: the personality is saved in " + save.path + "\n");
  // The setting's folder is made before the port opens, and again before the save.
  EXPECT_EQ(rig.platform().folders_made(), std::vector<std::string>(2, "/var/keep"));
}

INSTANTIATE_TEST_SUITE_P(Radios, CopyTest,
                         testing::Values(CopyCase{"SixK", 0x18, 0x12, 0x9A, "129A", "6k", 6144},
                                         CopyCase{"EightK", 0x20, 0x01, 0x80, "0180", "8k", 7968}),
                         [](const testing::TestParamInfo<CopyCase>& info) {
                           return info.param.name;
                         });

struct FolderCase {
  const char* name;
  const char* dir;
  const char* state;
  const char* home;
  std::string folder;  // empty: no copy
  std::string note;    // the note when no copy is made
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class FolderTest : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderTest, SettingsChooseTheFolder) {
  const FolderCase& c = GetParam();
  set_folder_settings(c.dir, c.state, c.home);
  Rig rig;
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const std::vector<sim::StoreSave>& saves = rig.platform().saves();
  if (c.folder.empty()) {
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()), c.note);
    return;
  }
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].path.substr(0, saves[0].path.rfind('/')), c.folder);
}

const FolderCase kFolderCases[] = {
    {"Setting", "/srv/radios", "/state", "/home/u", "/srv/radios", ""},
    {"StateHome", nullptr, "/state/", "/home/u", "/state/radprog/personalities", ""},
    {"Home", nullptr, nullptr, "/home/u", "/home/u/.local/state/radprog/personalities", ""},
    {"RelativeStateHomeIsPassedOver", nullptr, "state", "/home/u",
     "/home/u/.local/state/radprog/personalities", ""},
    {"Off", "off", "/state", "/home/u", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Settings, FolderTest, testing::ValuesIn(kFolderCases),
                         [](const testing::TestParamInfo<FolderCase>& info) {
                           return info.param.name;
                         });

TEST(FolderTest, CopyInTheRootFolder) {
  set_folder_settings("/", nullptr, nullptr);
  Rig rig;
  rig.run_with_file(kFile);
  ASSERT_EQ(rig.platform().saves().size(), 1u);
  EXPECT_EQ(rig.platform().saves()[0].path.rfind('/'), 0u);
}

class UnusableSettingTest : public testing::TestWithParam<std::string> {};

TEST_P(UnusableSettingTest, EndsBeforeThePortOpens) {
  set_folder_settings(GetParam().c_str(), nullptr, "/home/u");
  Rig rig;
  sim::RunResult result = rig.run_with_file(kFile);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(rig.platform().open_count(), 0);
  EXPECT_EQ(rig.console(),
            "\nGeneral Purpose 80C52 Flash Programmer Driver v1.3\n\n"
            "       Press any key to abort flashing !!\n\n");
  EXPECT_EQ(rig.platform().notes().rfind("radprog: RADPROG_PERSONALITY_DIR must be an absolute "
                                         "path",
                                         0),
            0u)
      << rig.platform().notes();
}

INSTANTIATE_TEST_SUITE_P(Values, UnusableSettingTest,
                         testing::Values("", "radios", "./radios", "/radios\nlater",
                                         "/" + std::string(400, 'a'),
                                         "/it's" + std::string(120, '\'')));

// Longer than a folder of the copies may be.
const std::string kLongStateHome = "/" + std::string(400, 's');

// No folder for the copies, by the settings or on the disk: the run ends before the port
// opens and says what to do.
struct NoFolderCase {
  const char* name;
  const char* state;
  const char* home;
  const char* store_failure;  // null: the store works
  std::string reason;
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const NoFolderCase& c, std::ostream* out) { *out << c.name; }

class NoFolderTest : public testing::TestWithParam<NoFolderCase> {};

TEST_P(NoFolderTest, EndsBeforeThePortOpensWithTheReasonAndTheWayOut) {
  const NoFolderCase& c = GetParam();
  set_folder_settings(nullptr, c.state, c.home);
  Rig rig;
  if (c.store_failure != nullptr) rig.platform().fail_store(c.store_failure);
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1);
  EXPECT_EQ(rig.platform().open_count(), 0);
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
            "radprog: the personality could not be saved on disk: " + c.reason +
                "\nradprog: set RADPROG_PERSONALITY_DIR to a folder of your own, or to \"off\" "
                "to flash without a copy\n");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NoFolderTest,
    testing::Values(NoFolderCase{"NoHome", nullptr, nullptr, nullptr,
                                 "neither XDG_STATE_HOME nor HOME names a folder"},
                    // An absolute XDG_STATE_HOME that cannot be used is not passed over for
                    // HOME: the user meant it.
                    NoFolderCase{"StateHomeTooLong", kLongStateHome.c_str(), "/home/u", nullptr,
                                 "XDG_STATE_HOME names no folder that can be used"},
                    NoFolderCase{"StateHomeWithAControlCharacter", "/state\x1b[2J", "/home/u",
                                 nullptr, "XDG_STATE_HOME names no folder that can be used"},
                    NoFolderCase{"FolderOthersCanWrite", nullptr, "/home/u",
                                 "folder /home/u/.local/state/radprog/personalities can be "
                                 "written by other users (mode 0777): chmod go-w it, or choose "
                                 "another",
                                 "folder /home/u/.local/state/radprog/personalities can be "
                                 "written by other users (mode 0777): chmod go-w it, or choose "
                                 "another"}),
    [](const testing::TestParamInfo<NoFolderCase>& info) { return info.param.name; });

TEST(UnusableSettingTest, FolderThatCannotBeMadeEndsBeforeThePortOpens) {
  set_folder_settings("/srv/radios", nullptr, nullptr);
  Rig rig;
  rig.platform().fail_store("cannot create folder /srv/radios: Permission denied");
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1);
  EXPECT_EQ(rig.platform().open_count(), 0);
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
            "radprog: RADPROG_PERSONALITY_DIR: cannot create folder /srv/radios: Permission "
            "denied\n");
}

// The folder was fine at the start and is not when the copy is saved (removed, or opened
// to other users, meanwhile): the copy is not saved, and the run ends before Vpp goes on.
TEST(UnsavedCopyTest, AFolderThatFailsAtSaveTimeEndsTheRunBeforeVppGoesOn) {
  set_folder_settings("/keep", nullptr, nullptr);
  Rig rig;
  const std::string reason =
      "folder /keep can be written by other users (mode 0777): chmod go-w it, or choose another";
  rig.platform().fail_folders_after(1, reason);  // the start's
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1);
  EXPECT_EQ(rig.platform().folders_made(), std::vector<std::string>{"/keep"});
  EXPECT_TRUE(rig.platform().saves().empty());
  EXPECT_EQ(after(rig.console(), "Current"),
            "Current personality information has been saved\nProgramming cancelled.\n" +
                test_support::kClosingCom1);
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes())
                .rfind("radprog: the personality was not saved on disk: " + reason + "\n", 0),
            0u)
      << rig.platform().notes();
  EXPECT_EQ(test_support::first_vpp_on(rig.platform()), -1) << "Vpp went on";
}

// A verified backup that cannot be kept on disk ends the run before the Vpp supply goes
// on: the radio is left as it was, and standard error says why and what to do.
class UnsavedCopyTest : public testing::TestWithParam<bool> {};

TEST_P(UnsavedCopyTest, EndsTheRunBeforeVppGoesOn) {
  const bool names_taken = GetParam();
  set_folder_settings("/keep", nullptr, nullptr);
  Rig rig;
  std::string reason = "No space left on device";
  if (names_taken) {
    // Every name of the second the copy is made in (the first run's) is taken.
    Rig first;
    first.run_with_file(kFile);
    ASSERT_EQ(first.platform().saves().size(), 1u);
    const std::string taken = first.platform().saves()[0].path;
    const std::string stem = taken.substr(0, taken.size() - 4);
    rig.platform().put_stored_file(taken, {1});
    for (int name = 2; name <= 99; ++name) {
      rig.platform().put_stored_file(stem + "-" + std::to_string(name) + ".bin", {1});
    }
    reason = "every name for this second is taken";
  } else {
    rig.platform().fail_saves(reason);
  }
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1);
  EXPECT_EQ(after(rig.console(), "Current"),
            "Current personality information has been saved\nProgramming cancelled.\n" +
                test_support::kClosingCom1);
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
            "radprog: the personality was not saved on disk: " + reason +
                "\nradprog: nothing was flashed: make room on the disk, or set "
                "RADPROG_PERSONALITY_DIR to another folder, or to \"off\" to flash without a "
                "copy\n");
  EXPECT_EQ(test_support::first_vpp_on(rig.platform()), -1) << "Vpp went on";
  const Rig untouched;
  EXPECT_EQ(rig.radio().flash(), untouched.radio().flash()) << "the radio's flash was touched";
  EXPECT_TRUE(rig.platform().rts());
  EXPECT_TRUE(rig.platform().dtr());
}

INSTANTIATE_TEST_SUITE_P(FullDiskOrNamesTaken, UnsavedCopyTest, testing::Bool());

TEST(CopyTest, SecondCopyInTheSameSecondGetsItsOwnName) {
  set_folder_settings("/keep", nullptr, nullptr);
  Rig first;
  first.run_with_file(kFile);
  ASSERT_EQ(first.platform().saves().size(), 1u);
  std::string taken = first.platform().saves()[0].path;
  std::vector<std::uint8_t> other(6144, 0x42);

  Rig rig;  // the same virtual time, so the same second
  rig.platform().put_stored_file(taken, other);
  rig.run_with_file(kFile);
  const std::vector<sim::StoreSave>& saves = rig.platform().saves();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[0].result, STORE_EXISTS);
  std::string second = taken.substr(0, taken.size() - 4) + "-2.bin";
  EXPECT_EQ(saves[1].path, second);
  EXPECT_EQ(rig.platform().stored_files().at(taken), other) << "the first copy was kept";
  EXPECT_EQ(rig.platform().stored_files().at(second), rig.radio().original_eeprom());
}

// ---- The restore command ----

struct EndCase {
  const char* name;
  std::function<void(sim::RadioSettings&)> radio;
  std::vector<std::string> args;  // after the HEX file
  std::string folder;
  bool command;  // the end leaves the personality unrestored and a copy exists
  std::string arguments;
  bool flash_first = false;  // the flash part was left erased or partly programmed
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class RestoreNoteTest : public testing::TestWithParam<EndCase> {};

TEST_P(RestoreNoteTest, GivenAtEveryEndThatLeavesThePersonalityUnrestored) {
  const EndCase& c = GetParam();
  sim::RadioSettings settings = sound_radio();
  c.radio(settings);
  std::vector<std::string> args = {write_file("firmware.hex", kFile)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string plain = console_without_copy(settings, args);

  set_folder_settings(c.folder.c_str(), nullptr, nullptr);
  Rig rig(settings);
  rig.run(args);
  EXPECT_EQ(rig.console(), plain);
  const std::vector<sim::StoreSave>& saves = rig.platform().saves();
  if (!c.command) {
    EXPECT_EQ(rig.platform().notes().find("to restore it"), std::string::npos);
    return;
  }
  ASSERT_EQ(saves.size(), 1u);
  std::string name = saves[0].path.substr(saves[0].path.rfind('/') + 1);
  // The copy's line first and the command last; a failure's own line may stand between.
  const std::string notes = test_support::notes_before_result(rig.platform().notes());
  const std::string saved = "radprog: the personality is saved in " + saves[0].path + "\n";
  const std::string flash_first =
      c.flash_first ? "radprog: the radio needs flashing first: its flash is erased or partly "
                      "programmed, so it cannot take the personality until it runs a firmware "
                      "again\n"
                    : "";
  const std::string command = flash_first + "radprog: to restore it: radprog-personality restore " +
                              c.arguments.substr(0, c.arguments.find('*')) + name +
                              c.arguments.substr(c.arguments.find('*') + 1) + "\n";
  EXPECT_EQ(notes.substr(0, saved.size()), saved) << notes;
  ASSERT_GE(notes.size(), saved.size() + command.size()) << notes;
  EXPECT_EQ(notes.substr(notes.size() - command.size()), command) << notes;
}

const EndCase kEndCases[] = {
    {"TenFailedRestores",
     [](sim::RadioSettings& s) {
       s.corrupt_bytes_during_flash = 5;
       s.failed_restores = 10;
     },
     {},
     "/keep",
     true,
     "'/keep/*' -1 /9600"},
    {"FlashingFailureSaysBeware",
     [](sim::RadioSettings& s) { s.fail_record = 1; },
     {},
     "/keep",
     true,
     "'/keep/*' -1 /9600",
     true},
    {"PortAndRateOfTheRun",
     [](sim::RadioSettings& s) {
       s.corrupt_bytes_during_flash = 5;
       s.failed_restores = 10;
     },
     {"-2", "/19200"},
     "/keep",
     true,
     "'/keep/*' -2 /19200"},
    {"QuotedForTheShell",
     [](sim::RadioSettings& s) { s.fail_record = 0; },
     {},
     "/it's $HOME/a b",
     true,
     "'/it'\\''s $HOME/a b/*' -1 /9600",
     true},
    {"RestoredNeedsNoCommand",
     [](sim::RadioSettings& s) { s.corrupt_bytes_during_flash = 5; },
     {},
     "/keep",
     false,
     ""},
    {"NoBackupNoCommand",
     [](sim::RadioSettings& s) { s.size_code = 0x40; },
     {},
     "/keep",
     false,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Ends, RestoreNoteTest, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           return info.param.name;
                         });

TEST(RestoreNoteTest, KeystrokeDuringARestoreGivesTheCommandToo) {
  sim::RadioSettings settings = sound_radio();
  settings.corrupt_bytes_during_flash = 10;
  set_folder_settings("/keep", nullptr, nullptr);
  sim::Time restore_start = time_of_first_send(settings, kFile, std::string("GD\x10\x00\x00", 5));
  ASSERT_GT(restore_start, 0);
  Rig rig(settings);
  rig.platform().press_key_at(restore_start + sim::kUnitsPerSecond);
  EXPECT_EQ(rig.run_with_file(kFile).exit_code, 1);
  ASSERT_EQ(rig.platform().saves().size(), 1u);
  EXPECT_NE(rig.platform().notes().find("radprog: to restore it: radprog-personality restore '" +
                                        rig.platform().saves()[0].path + "' -1 /9600\n"),
            std::string::npos)
      << rig.platform().notes();
}

}  // namespace
}  // namespace scenario
