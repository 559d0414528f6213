// radprog-personality on the simulated platform: save, compare and restore against the
// radio model, their consoles byte for byte, and the refusals before the port opens and
// before the first block is written. RTS and DTR stay on from the open to the close.
#include "control/personality_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "tests/scenario/rig.h"

namespace scenario {
namespace {

// Each test sets up a simulated radio and a file, runs one whole command through the rig, and
// compares the exit code, the console, the notes on standard error and the bytes the radio
// received. The expected console is put together from the small text builders below in the order
// the program prints: banner, opening, wake-up, identification, transfer, verdict, closing. Tests
// that interrupt a transfer first make an undisturbed run to learn when it starts, then repeat it
// with a key or an abort at a time measured from there.
const std::string& kBanner = test_support::kPersonalityBanner;
const std::string& kAwake = test_support::kAwake;
const std::string& kClosing = test_support::kClosingCom1;

// The number is the one the user gives and the console shows, counted from 1.
std::string opening(int port = 1) {
  return "The com ports are running out of the serial libraries\nOpening port COM" +
         std::to_string(port) + "...\n";
}

// Only 7968 bytes is called 8k; any other size passed in is described as 6k.
std::string identified(int size) {
  return "The current flash software revision is 129A\nPersonality size is " +
         std::string(size == 7968 ? "8k" : "6k") + "\n";
}

using test_support::comparing;
using test_support::reprogramming;
using test_support::saving;

// A personality unlike the model's generated one, whose bytes 1-5 are no identification.
std::vector<std::uint8_t> other_personality(int size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // The low byte of i * 29 repeats every 256 bytes, so the page number i >> 8 is mixed in. Byte 0
  // is 0x0B and byte 256 is 0x0A, and a block written to the wrong page is noticed.
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 29 + 11) ^ (i >> 8));
  return bytes;
}

std::string write_personality(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  // Building the string from the two iterators keeps zero bytes, which the pattern contains.
  return write_file(name, std::string(bytes.begin(), bytes.end()));
}

// RTS and DTR were never off, so the Vpp supply never went on.
void expect_lines_always_on(const Rig& rig) {
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal != sim::Signal::kBreak) {
      EXPECT_TRUE(change.level) << "at tick " << change.tick;
    }
  }
  EXPECT_TRUE(rig.platform().rts());
  EXPECT_TRUE(rig.platform().dtr());
  EXPECT_FALSE(rig.platform().port_open());
}

void expect_shutdown_last(const Rig& rig, const std::string& closing = kClosing) {
  const std::string sent = rig.sent_bytes();
  // A run that sent fewer than two bytes gives a short string here and a failed comparison, not a
  // position before the start of the text.
  EXPECT_EQ(sent.substr(sent.size() >= 2 ? sent.size() - 2 : 0), "G9");
  const std::string& console = rig.console();
  // The length is limited to the console's own, so a console shorter than the closing text fails
  // the comparison without the subtraction wrapping round.
  EXPECT_EQ(console.substr(console.size() - std::min(console.size(), closing.size())), closing);
}

TEST(SaveCommandTest, DownloadsVerifiesAndReplacesTheFile) {
  Rig rig;
  // The old file has 10 bytes, so content left over from it could not pass for a saved
  // personality.
  rig.platform().put_stored_file("/out/p.bin", std::vector<std::uint8_t>(10, 0x55));
  // One option stands before the command and one after the file, so both places are covered.
  sim::RunResult result = rig.run_personality({"-2", "save", "/out/p.bin", "/19200"});
  EXPECT_EQ(result.exit_code, PERSONALITY_DONE);
  EXPECT_EQ(rig.console(), kBanner + "Radio baud rate changed to 19200 baud.\n" + opening(2) +
                               kAwake + identified(6144) + saving(6144) + comparing(6144) +
                               "Current personality information has been saved\n"
                               "The personality is saved in /out/p.bin\n"
                               "Closing down port COM2\n");
  // The platform counts ports from 0, so -2 on the command line opens port 1.
  EXPECT_EQ(rig.platform().opened_port(), 1);
  EXPECT_EQ(rig.platform().opened_rate(), 19200);
  ASSERT_EQ(rig.platform().saves().size(), 1u);
  // A file of that name exists already, so the save has to ask for it to be replaced.
  EXPECT_TRUE(rig.platform().saves()[0].replace);
  EXPECT_EQ(rig.platform().stored_files().at("/out/p.bin"), rig.radio().original_eeprom());
  // Each GA asks for the whole personality: one for the download and one for the comparison that
  // verifies it before the file is written.
  EXPECT_EQ(rig.count_sent("GA"), 2);
  EXPECT_EQ(rig.radio().blocks_written(), 0);
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()), "");
  expect_lines_always_on(rig);
  expect_shutdown_last(rig, "Closing down port COM2\n");
}

TEST(SaveCommandTest, DownloadThatDidNotVerifyLeavesTheFileAlone) {
  sim::RadioSettings settings = sound_radio();
  // The radio never answers the wake-up, so the wait is ended by the key pressed after one
  // simulated second.
  settings.wake = sim::WakeBehaviour::kNever;
  Rig rig(settings);
  rig.platform().press_key_at(sim::kUnitsPerSecond);
  std::vector<std::uint8_t> old(6144, 0x55);
  rig.platform().put_stored_file("/out/p.bin", old);
  EXPECT_EQ(rig.run_personality({"save", "/out/p.bin"}).exit_code, PERSONALITY_FAILED);
  EXPECT_EQ(rig.console(), kBanner + opening() +
                               "\rCan not wake up radio to get personality.  Please cycle the "
                               "radio's power.\nCould not download personality\n" +
                               kClosing);
  // Both the list of saves and the stored bytes are checked, so a save that wrote the same content
  // again would be noticed too.
  EXPECT_TRUE(rig.platform().saves().empty());
  EXPECT_EQ(rig.platform().stored_files().at("/out/p.bin"), old);
  expect_lines_always_on(rig);
}

TEST(SaveCommandTest, ReadsThatNeverAgreeLeaveTheFileAlone) {
  sim::RadioSettings settings = sound_radio();
  // More differing reads than the command makes, so that no comparison can succeed before it gives
  // up.
  settings.differing_reads = 20;
  Rig rig(settings);
  std::vector<std::uint8_t> old(6144, 0x55);
  rig.platform().put_stored_file("/out/p.bin", old);
  EXPECT_EQ(rig.run_personality({"save", "/out/p.bin"}).exit_code, PERSONALITY_FAILED);
  // One download, then five comparisons, each followed by a download.
  EXPECT_EQ(rig.count_sent("GA"), 11);
  EXPECT_EQ(after(rig.console(), "Could not"), "Could not download personality\n" + kClosing);
  EXPECT_TRUE(rig.platform().saves().empty());
  EXPECT_EQ(rig.platform().stored_files().at("/out/p.bin"), old);
}

// A FILE save may not write (a device node, a FIFO, a symbolic link, a folder, a folder
// that takes no files: the store says which) is refused before the port opens.
TEST(SaveCommandTest, FileThatCannotBeWrittenIsRefusedBeforeThePortOpens) {
  Rig rig;
  // The store refuses from the start, so the console goes from the banner straight to the error,
  // without an opening text or a closing text.
  rig.platform().fail_store(
      "cannot write /out/p.bin: it is a FIFO, and only a regular file or a "
      "new name is written");
  EXPECT_EQ(rig.run_personality({"save", "/out/p.bin"}).exit_code, PERSONALITY_FAILED);
  EXPECT_EQ(rig.console(), kBanner + "ERROR : Can't write /out/p.bin.\n");
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
            "radprog-personality: cannot write /out/p.bin: it is a FIFO, and only a regular "
            "file or a new name is written\n");
  EXPECT_EQ(rig.platform().open_count(), 0);
}

TEST(SaveCommandTest, SaveThatFailsAfterTheDownloadIsSaid) {
  Rig rig;
  // Here the store accepts the name and only the write itself fails, so the radio has been read by
  // then and the port must still be shut down properly.
  rig.platform().fail_saves("cannot write /out/p.bin: No space left on device");
  EXPECT_EQ(rig.run_personality({"save", "/out/p.bin"}).exit_code, PERSONALITY_FAILED);
  // The download's own success text comes first and the error after it; the exit code follows the
  // file, not the download.
  EXPECT_EQ(after(rig.console(), "Current"),
            "Current personality information has been saved\nERROR : Can't write /out/p.bin.\n" +
                kClosing);
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
            "radprog-personality: cannot write /out/p.bin: No space left on device\n");
  expect_lines_always_on(rig);
}

struct CompareCase {
  const char* name;
  // Offsets whose top bit is flipped. Each must appear once, as flipping a byte twice would
  // restore it.
  std::vector<int> changed_bytes;  // none: the file is the radio's personality
  int exit_code;
  std::string verdict;
  std::string notes;  // standard error: where and how much it differs
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const CompareCase& c, std::ostream* out) { *out << c.name; }

class CompareCommandTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareCommandTest, TellsWhetherTheRadioHoldsTheFile) {
  const CompareCase& c = GetParam();
  Rig rig;
  std::vector<std::uint8_t> bytes = rig.radio().original_eeprom();
  // Flipping a bit changes the byte whatever its value, so the number of differences is exactly
  // the number of offsets listed.
  for (int at : c.changed_bytes) bytes[at] ^= 0x80;
  std::string path = write_personality("compare.bin", bytes);
  EXPECT_EQ(rig.run_personality({"compare", path}).exit_code, c.exit_code);
  // The verdict ends just before the path, which is added here because it is known only when the
  // test runs.
  EXPECT_EQ(rig.console(), kBanner + opening() + kAwake + identified(6144) + comparing(6144) +
                               c.verdict + path + "\n" + kClosing);
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()), c.notes);
  // Comparing takes a single transfer, checked against the file as it is; there is no download
  // beforehand.
  EXPECT_EQ(rig.count_sent("GA"), 1);
  EXPECT_EQ(rig.radio().blocks_written(), 0);
  expect_lines_always_on(rig);
  expect_shutdown_last(rig);
}

// The last case lists its offsets out of order on purpose: 300 is reported as the first because it
// is the lowest, not because of its place in the list.
const CompareCase kCompareCases[] = {
    {"Equal", {}, PERSONALITY_DONE, "The eeprom holds the personality in ", ""},
    // The identification's bytes stand at positions 1-5 of the buffer until the file is
    // put there: a file that differs only there must still differ.
    {"DiffersAtAnIdentificationPosition",
     {3},
     PERSONALITY_DIFFERS,
     "The eeprom does not hold the personality in ",
     "radprog-personality: 1 of 6144 bytes differ, the first at offset 3 (0x0003)\n"},
    {"DiffersInTheLastByte",
     {6143},
     PERSONALITY_DIFFERS,
     "The eeprom does not hold the personality in ",
     "radprog-personality: 1 of 6144 bytes differ, the first at offset 6143 (0x17FF)\n"},
    // The transfer is read to its end: every difference is counted, the first named.
    {"DiffersInThreePlaces",
     {6000, 300, 4095},
     PERSONALITY_DIFFERS,
     "The eeprom does not hold the personality in ",
     "radprog-personality: 3 of 6144 bytes differ, the first at offset 300 (0x012C)\n"},
};

// These run under the name Files/CompareCommandTest, apart from the plain test of the same suite
// name that follows, which matters when tests are picked by name.
INSTANTIATE_TEST_SUITE_P(Files, CompareCommandTest, testing::ValuesIn(kCompareCases),
                         [](const testing::TestParamInfo<CompareCase>& info) {
                           return info.param.name;
                         });

TEST(CompareCommandTest, FileOfAnotherSizeDiffersWithoutATransfer) {
  Rig rig;
  std::string path = write_personality("compare8k.bin", other_personality(7968));
  // A size that does not match already settles the question, so the result is "differs" and not
  // "failed", unlike a restore with the wrong size.
  EXPECT_EQ(rig.run_personality({"compare", path}).exit_code, PERSONALITY_DIFFERS);
  EXPECT_EQ(after(rig.console(), "Personality size"),
            "Personality size is 6k\nERROR : " + path +
                " holds a 8k personality, the radio has a 6k one.\n" + kClosing);
  EXPECT_EQ(rig.count_sent("GA"), 0);
}

// True stands for a signal and false for a key press.
class CompareInterruptedTest : public testing::TestWithParam<bool> {};

// A key or a signal while the radio's personality comes in: the radio holds the file, but
// the comparison did not finish, so the command is not done, and says so.
TEST_P(CompareInterruptedTest, IsNotDoneRatherThanDifferent) {
  // This undisturbed run shows that the file and the radio do agree, so the later failure can only
  // come from the interruption, and it gives the time at which the transfer was requested.
  Rig reference;
  const std::string path = write_personality("compare.bin", reference.radio().original_eeprom());
  ASSERT_EQ(reference.run_personality({"compare", path}).exit_code, PERSONALITY_DONE);
  const std::size_t request = reference.sent_bytes().find("GA");
  ASSERT_NE(request, std::string::npos);
  // A tenth of a second in: before the progress mark's first blink.
  const sim::Time during = reference.platform().sent()[request].time + sim::kUnitsPerSecond / 10;

  Rig rig;
  if (GetParam()) {
    rig.platform().abort_at(during);
  } else {
    rig.platform().press_key_at(during);
  }
  // Neither "done" nor "differs" would be true here, since only a part of the personality has been
  // compared.
  EXPECT_EQ(rig.run_personality({"compare", path}).exit_code, PERSONALITY_FAILED);
  EXPECT_EQ(after(rig.console(), "Comparing"),
            "Comparing current personality   \nThe comparison with " + path +
                " was cut short: not done\n" + kClosing);
  expect_lines_always_on(rig);
  expect_shutdown_last(rig);
}

INSTANTIATE_TEST_SUITE_P(KeystrokeOrSignal, CompareInterruptedTest, testing::Bool());

// The parameter is the size code the radio reports: 0x18 for 6144 bytes and 0x20 for 7968.
class RestoreCommandTest : public testing::TestWithParam<std::uint8_t> {};

TEST_P(RestoreCommandTest, WritesTheFileInBlocksAndComparesIt) {
  sim::RadioSettings settings = sound_radio();
  settings.size_code = GetParam();
  int size = GetParam() == 0x20 ? 7968 : 6144;
  Rig rig(settings);
  std::vector<std::uint8_t> bytes = other_personality(size);
  // If the radio already held these bytes, a restore that wrote nothing would pass the comparison
  // below.
  ASSERT_NE(bytes, rig.radio().original_eeprom());
  std::string path = write_personality("restore.bin", bytes);
  EXPECT_EQ(rig.run_personality({"restore", path}).exit_code, PERSONALITY_DONE);
  EXPECT_EQ(rig.console(), kBanner + opening() + kAwake + identified(size) + reprogramming(size) +
                               comparing(size) + "The eeprom has been restored\n" + kClosing);
  EXPECT_EQ(rig.radio().eeprom(), bytes) << "positions 1-5 hold the file's bytes too";
  // Blocks are 16 bytes long and both sizes divide evenly: 6144 / 16 = 384 and 7968 / 16 = 498.
  EXPECT_EQ(rig.radio().blocks_written(), size / 16);
  // The count of commands sent equals the count of blocks written, so no block was sent twice or
  // lost on the way.
  EXPECT_EQ(rig.count_sent(std::string("GD\x10", 3)), size / 16);
  expect_lines_always_on(rig);
  expect_shutdown_last(rig);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RestoreCommandTest, testing::Values(0x18, 0x20));

TEST(RestoreCommandTest, TenRestoresThatDoNotVerifyFail) {
  sim::RadioSettings settings = sound_radio();
  // The radio spoils ten restores, as many as the command attempts, so the last try fails as well.
  settings.failed_restores = 10;
  Rig rig(settings);
  std::string path = write_personality("restore.bin", other_personality(6144));
  EXPECT_EQ(rig.run_personality({"restore", path}).exit_code, PERSONALITY_FAILED);
  std::string failures;
  // Each attempt writes all blocks again and compares again, so the console repeats the same three
  // texts ten times.
  for (int i = 0; i < 10; ++i) {
    failures += reprogramming(6144) + comparing(6144) + test_support::kStillCorrupted;
  }
  EXPECT_EQ(rig.console(), kBanner + opening() + kAwake + identified(6144) + failures + kClosing);
  // The spoiled restores left the radio's own personality as it was.
  EXPECT_EQ(rig.radio().eeprom(), rig.radio().original_eeprom());
}

TEST(RestoreCommandTest, FileOfAnotherSizeIsRefusedBeforeTheFirstBlock) {
  sim::RadioSettings settings = sound_radio();
  settings.size_code = 0x20;
  Rig rig(settings);
  std::string path = write_personality("restore6k.bin", other_personality(6144));
  // Writing 6144 bytes into a radio that has 7968 would leave a mix of two personalities, so the
  // sizes are compared before any block goes out.
  EXPECT_EQ(rig.run_personality({"restore", path}).exit_code, PERSONALITY_FAILED);
  EXPECT_EQ(after(rig.console(), "Personality size"),
            "Personality size is 8k\nERROR : " + path +
                " holds a 6k personality, the radio has a 8k one.\n" + kClosing);
  EXPECT_EQ(rig.count_sent("GD"), 0);
  EXPECT_EQ(rig.radio().eeprom(), rig.radio().original_eeprom());
}

TEST(RestoreCommandTest, UnknownSizeCodeWritesNothing) {
  sim::RadioSettings settings = sound_radio();
  // Neither of the two known codes. It is printed in hex, so 0x40 appears as 40.
  settings.size_code = 0x40;
  Rig rig(settings);
  std::string path = write_personality("restore.bin", other_personality(6144));
  EXPECT_EQ(rig.run_personality({"restore", path}).exit_code, PERSONALITY_FAILED);
  EXPECT_EQ(after(rig.console(), "Unknown"), "Unknown personality size code 40\n" + kClosing);
  // Without a known size there is nothing to hold the file's size against, so no block may be
  // sent.
  EXPECT_EQ(rig.count_sent("GD"), 0);
}

// True stands for a signal and false for a key press, as for the comparison.
class RestoreInterruptedTest : public testing::TestWithParam<bool> {};

// A keystroke or a signal while the blocks go out ends the command through the shutdown.
TEST_P(RestoreInterruptedTest, EndsThroughTheShutdown) {
  std::string path = write_personality("restore.bin", other_personality(6144));
  Rig reference;
  reference.run_personality({"restore", path});
  // The length 5 is needed because the text ends in two zero bytes. They pick out the block at the
  // start of the personality.
  std::size_t first_block = reference.sent_bytes().find(std::string("GD\x10\x00\x00", 5));
  ASSERT_NE(first_block, std::string::npos);
  // One second after the first block. The restore must still be under way by then, which the block
  // count below confirms.
  sim::Time during = reference.platform().sent()[first_block].time + sim::kUnitsPerSecond;

  Rig rig;
  if (GetParam()) {
    rig.platform().abort_at(during);
  } else {
    rig.platform().press_key_at(during);
  }
  EXPECT_EQ(rig.run_personality({"restore", path}).exit_code, PERSONALITY_FAILED);
  // 384 blocks would be a complete restore of 6144 bytes.
  EXPECT_LT(rig.radio().blocks_written(), 384);
  // The verdict on a restore begins with these words, so an interrupted one must not print it.
  EXPECT_EQ(rig.console().find("The eeprom"), std::string::npos);
  expect_lines_always_on(rig);
  expect_shutdown_last(rig);
}

INSTANTIATE_TEST_SUITE_P(KeystrokeOrSignal, RestoreInterruptedTest, testing::Bool());

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // "FILE" stands for the case's file
  std::string contents;           // the file's; "-" for no file at all
  std::string console;            // after the banner; "FILE" stands for its path
  std::string notes;
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const std::string& kUsage = test_support::kPersonalityUsage;

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, EndsBeforeThePortOpens) {
  const RefusalCase& c = GetParam();
  // A "-" gives a path at which this test creates nothing. Other cases get a file named after the
  // case, so they do not overwrite each other's.
  std::string path = c.contents == "-" ? test_path("absent.bin")
                                       : write_file(std::string(c.name) + ".bin", c.contents);
  auto with_path = [&](std::string text) {
    // The search starts from the beginning after each replacement, so the path itself must not
    // contain FILE in capitals or the loop would not end. Case names such as ShortFile do not
    // match, as case counts.
    for (std::size_t at; (at = text.find("FILE")) != std::string::npos;) text.replace(at, 4, path);
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(with_path(arg));
  Rig rig;
  EXPECT_EQ(rig.run_personality(args).exit_code, PERSONALITY_FAILED);
  EXPECT_EQ(rig.console(), kBanner + with_path(c.console));
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()), with_path(c.notes));
  // The console alone would not show a port that was opened and closed silently, so the platform's
  // count is checked.
  EXPECT_EQ(rig.platform().open_count(), 0);
  EXPECT_TRUE(rig.platform().saves().empty());
}

// A file of valid size, so that the cases about arguments fail because of the arguments and not
// because of the file.
const std::string kSixK(6144, 'p');

// The file sizes lie around the two that are accepted: 0 and 6143 below the smaller, 7000 between
// them, 9000 above the larger. Up to 7968 the message gives the exact size; beyond that it says
// only that there is more.
const RefusalCase kRefusals[] = {
    {"NoArguments", {}, kSixK, kUsage, ""},
    {"UnknownCommand", {"erase", "FILE"}, kSixK, kUsage, ""},
    {"NoFile", {"restore", "-1"}, kSixK, kUsage, ""},
    {"TwoFiles", {"compare", "FILE", "FILE"}, kSixK, kUsage, ""},
    {"BadPort",
     {"-5", "compare", "FILE"},
     kSixK,
     "\nERROR : 5 is not a valid COMM port number\n",
     ""},
    {"AbsentFile",
     {"restore", "FILE"},
     "-",
     "ERROR : Can't open FILE.\n",
     "radprog-personality: FILE: No such file or directory\n"},
    {"EmptyFile",
     {"restore", "FILE"},
     "",
     "ERROR : FILE holds 0 bytes; a personality has 6144 "
     "or 7968.\n",
     ""},
    {"ShortFile",
     {"compare", "FILE"},
     std::string(6143, 'p'),
     "ERROR : FILE holds 6143 bytes; a personality has 6144 or 7968.\n",
     ""},
    {"Between",
     {"restore", "FILE"},
     std::string(7000, 'p'),
     "ERROR : FILE holds 7000 bytes; a personality has 6144 or 7968.\n",
     ""},
    {"LongFile",
     {"restore", "FILE"},
     std::string(9000, 'p'),
     "ERROR : FILE holds more than 7968 bytes; a personality has 6144 or 7968.\n",
     ""},
};

// The case name serves both as the test's name and as the name of its file, so two cases may not
// share one.
INSTANTIATE_TEST_SUITE_P(Inputs, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return info.param.name;
                         });

TEST(RefusalTest, FolderGivenAsTheFileCannotBeRead) {
  std::string folder = test_path("folder");
  // A folder is no file contents, so this case cannot go into the table, whose entries are either
  // text to write or a path left empty.
  std::filesystem::create_directories(folder);
  Rig rig;
  EXPECT_EQ(rig.run_personality({"compare", folder}).exit_code, PERSONALITY_FAILED);
  EXPECT_EQ(rig.console(), kBanner + "ERROR : Can't open " + folder + ".\n");
  // The path exists, so the note has to give the reason the read failed and not claim that the
  // file is missing.
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
            "radprog-personality: " + folder + ": Is a directory\n");
  EXPECT_EQ(rig.platform().open_count(), 0);
}

}  // namespace
}  // namespace scenario
