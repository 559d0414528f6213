// Start-up and shutdown as a user and a radio see them: the arguments, the messages, the
// exit code, whether the HEX file and the port were opened, the rate, and the shutdown.
#include <gtest/gtest.h>

#include <ostream>

#include "build_config.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

using test_support::kBanner;
using test_support::kCannotOpen;
using test_support::kUsage;
// A reference, not a copy. The table below reads it while its rows are being initialised, so the
// string it names must be initialised by then.
const std::string& kOpening = test_support::kOpeningCom1;

// "@" in an argument stands for the path of a sound HEX file, "!" for an absent one.
struct StartupCase {
  const char* name;
  std::vector<std::string> args;
  std::string console;  // what follows the banner (the whole rest when `whole`)
  bool whole;           // the console ends there; else it merely begins so
  int exit_code;
  // Compared with the run's `hex_file_checked`. It is true also in the rows whose rate is refused,
  // since the file is read before the rate is turned down.
  bool file_opened;
  int port;  // port opened, -1 for none
  // Compared only when `port` is not -1; the 0 in the other rows is a filler.
  int rate;
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class StartupTest : public testing::TestWithParam<StartupCase> {};

// Runs one row: puts real paths in place of the placeholders, runs the program, then checks
// console, exit code, file and port. A row with no port must show no open at all, and a row with a
// port exactly one.
TEST_P(StartupTest, ArgumentsGiveTheirMessagesExitCodeFileAndPort) {
  const StartupCase& c = GetParam();
  std::string good = write_file("sound.hex", hex_file_text(2));
  std::string absent = test_path("absent.hex");
  std::vector<std::string> args;
  // `arg` is a copy, so the shared row stays as written. The placeholder must be the whole
  // argument: "@" is replaced, but an "@" inside a longer argument would be passed on as it is.
  for (std::string arg : c.args) {
    if (arg == "@") arg = good;
    if (arg == "!") arg = absent;
    args.push_back(arg);
  }
  std::string expected = c.console;
  // The message names the absent file by its full path, which is known only at run time. Each
  // search starts again from the front, so the loop ends only if the path put in holds no "!"
  // itself.
  for (std::size_t at; (at = expected.find('!')) != std::string::npos;) {
    expected.replace(at, 1, absent);
  }

  Rig rig;
  sim::RunResult result = rig.run(args);

  // Rows that open the port go on to talk to the radio, so only the start of their console is
  // compared. If the console is shorter than expected, `substr` returns what there is and the
  // comparison fails without throwing.
  if (c.whole) {
    EXPECT_EQ(rig.console(), kBanner + expected);
  } else {
    EXPECT_EQ(rig.console().substr(0, kBanner.size() + expected.size()), kBanner + expected);
  }
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_FALSE(result.timed_out);
  // The file is read and checked right after its open, before the port.
  EXPECT_EQ(result.hex_file_checked, c.file_opened);
  EXPECT_FALSE(result.hex_file_open_at_exit);
  if (c.port < 0) {
    // The "Opening port" line does not mean that the port was opened: rows with a refused rate
    // expect that line and still count no open.
    EXPECT_EQ(rig.platform().open_count(), 0);
  } else {
    EXPECT_EQ(rig.platform().open_count(), 1);
    EXPECT_EQ(rig.platform().opened_port(), c.port);
    EXPECT_EQ(rig.platform().opened_rate(), c.rate);
  }
}

// Fields follow the order of `StartupCase`. The expected port number is the character after the
// dash less 48, the code of '0': "-x" gives 120 - 48 = 72, and a lone "-" gives 0 - 48 = -48 from
// the terminating null. Ports are stored from 0, so "-2" is 1 here and COM2 on the console. An
// absent file ends with exit code 2, the other refusals with 1.
const StartupCase kStartupCases[] = {
    {"NoArguments", {}, kUsage, true, 1, false, -1, 0},
    {"RateAlone",
     {"/1200"},
     std::string("Radio baud rate changed to 1200 baud.\n") + kUsage,
     true,
     1,
     false,
     -1,
     0},
    {"PortFive",
     {"-5", "!"},
     "\nERROR : 5 is not a valid COMM port number\n",
     true,
     1,
     false,
     -1,
     0},
    {"PortZero",
     {"-0", "@"},
     "\nERROR : 0 is not a valid COMM port number\n",
     true,
     1,
     false,
     -1,
     0},
    {"LoneDash",
     {"-", "@"},
     "\nERROR : -48 is not a valid COMM port number\n",
     true,
     1,
     false,
     -1,
     0},
    {"DashLetter",
     {"-x", "@"},
     "\nERROR : 72 is not a valid COMM port number\n",
     true,
     1,
     false,
     -1,
     0},
    {"UsageBeforePort", {"-9"}, kUsage, true, 1, false, -1, 0},
    {"OnlyFirstDigitCounts", {"-12", "@"}, kOpening, false, 0, true, 0, 9600},
    {"LaterFileNameWins", {"!", "@"}, kOpening, false, 0, true, 0, 9600},
    {"LaterAbsentFileNameWins", {"@", "!"}, "ERROR : Can't open !.\n", true, 2, false, -1, 0},
    {"TwoRates",
     {"/1200", "/9600", "@"},
     std::string("Radio baud rate changed to 1200 baud.\nRadio baud rate changed to 9600 baud.\n") +
         kOpening,
     false,
     0,
     true,
     0,
     9600},
    // The lowest rate at which the loader can answer the access code in time, and the one
    // below it, refused before the port is opened.
    {"RateAtTheLoadersLimit",
     {"/365", "@"},
     std::string("Radio baud rate changed to 365 baud.\n") + kOpening,
     false,
     0,
     true,
     0,
     365},
    {"RateOfThreeDigitsBelowTheLoadersLimit",
     {"/364", "@"},
     std::string("Radio baud rate changed to 364 baud.\n") + kOpening + kCannotOpen,
     true,
     1,
     true,
     -1,
     0},
    {"RateTooLow",
     {"@", "/5"},
     std::string("Radio baud rate changed to 5 baud.\n") + kOpening + kCannotOpen,
     true,
     1,
     true,
     -1,
     0},
    {"LoneSlash",
     {"@", "/"},
     std::string("Radio baud rate changed to 0 baud.\n") + kOpening + kCannotOpen,
     true,
     1,
     true,
     -1,
     0},
    {"NegativeRate",
     {"/-9600", "@"},
     std::string("Radio baud rate changed to -9600 baud.\n") + kOpening + kCannotOpen,
     true,
     1,
     true,
     -1,
     0},
    {"RateOfSixDigits",
     {"/115200", "@"},
     std::string("Radio baud rate changed to 115200 baud.\n") + kOpening,
     false,
     0,
     true,
     0,
     115200},
    {"RateBeyond32BitsSaturates",
     {"/99999999999", "@"},
     std::string("Radio baud rate changed to 2147483647 baud.\n") + kOpening + kCannotOpen,
     true,
     1,
     true,
     -1,
     0},
    {"RateWithBlanksAndSign",
     {"/ \t+19200", "@"},
     std::string("Radio baud rate changed to 19200 baud.\n") + kOpening,
     false,
     0,
     true,
     0,
     19200},
    {"AbsentFile", {"!"}, "ERROR : Can't open !.\n", true, 2, false, -1, 0},
    {"SecondPort",
     {"-2", "@"},
     "The com ports are running out of the serial libraries\nOpening port COM2...\n",
     false,
     0,
     true,
     1,
     9600},
    // "@" is an absolute path: a slash followed by a letter names a file.
    {"AbsolutePathIsAFile", {"@"}, kOpening, false, 0, true, 0, 9600},
};

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores. The prefix makes the suite "Arguments/StartupTest", apart from the plain
// `TEST(StartupTest, ...)` cases below, which do not use the fixture class.
INSTANTIATE_TEST_SUITE_P(Arguments, StartupTest, testing::ValuesIn(kStartupCases),
                         [](const testing::TestParamInfo<StartupCase>& info) {
                           return info.param.name;
                         });

// The table's "-2" row compares only the start of the console, so the closing line is checked
// here. `after` keeps the marker it searched for, and equality means that nothing follows that
// line.
TEST(StartupTest, SecondPortIsClosedUnderItsOwnNumber) {
  Rig rig;
  sim::RunResult result = rig.run({"-2", write_file("sound.hex", hex_file_text(2))});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(after(rig.console(), "Closing"), "Closing down port COM2\n");
}

TEST(StartupTest, ARateTooSlowForTheLoaderIsNamedWithTheLowestUsable) {
  for (const char* rate : {"/364", "/96", "/10"}) {
    Rig rig;
    sim::RunResult result = rig.run({write_file("sound.hex", hex_file_text(2)), rate});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(rig.platform().open_count(), 0);
    // The message is expected among the platform's notes, not on the console. `rate + 1` steps
    // past the slash, so "/364" is looked for as 364.
    EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
              std::string("radprog: line speed ") + (rate + 1) +
                  " bit/s is too slow for the radio's loader to answer: "
                  "the lowest usable is 365 bit/s\n");
  }
}

TEST(StartupTest, AtTheLowestUsableRateTheLoaderWakesAtEveryAttempt) {
  // Whatever the phase of the tick the attempt starts at, the reply makes the window.
  Rig rig;
  sim::RunResult result = rig.run({write_file("sound.hex", hex_file_text(2)), "/365"});
  EXPECT_EQ(result.exit_code, 0);
  // A count of one means that the first access code was answered in time; a missed window would
  // show as a second sending.
  EXPECT_EQ(rig.count_sent(RADPROG_BUILD_ACCESS_CODE), 1);
  EXPECT_NE(rig.console().find("\n\nRadio programmed.\n"), std::string::npos);
}

TEST(StartupTest, FailedOpenLeavesThePortClosed) {
  Rig rig;
  rig.platform().refuse_open(true);
  sim::RunResult result = rig.run({write_file("sound.hex", hex_file_text(2))});
  EXPECT_EQ(result.exit_code, 1);
  // Comparing everything from "Opening" on also shows that no closing line is printed for a port
  // that did not open.
  EXPECT_EQ(after(rig.console(), "Opening"), std::string("Opening port COM1...\n") + kCannotOpen);
  EXPECT_FALSE(rig.platform().port_open());
  // Not even the "G9" of a normal shutdown goes out.
  EXPECT_TRUE(rig.platform().sent().empty());
}

TEST(StartupTest, UnusableAccessCodeSettingEndsBeforeThePortIsOpened) {
  // Among the values are one of four characters, one of six, and one of the right length with a
  // tab in it, so length and printability are each tested on their own.
  for (const char* value : {"", "ABCD", "ABCDEF", "AB\tDE"}) {
    setenv("RADPROG_ACCESS_CODE", value, 1);
    Rig rig;
    sim::RunResult result = rig.run({write_file("sound.hex", hex_file_text(2))});
    // Unset right after the run, so that the setting does not reach later tests in the same
    // process.
    unsetenv("RADPROG_ACCESS_CODE");
    EXPECT_EQ(result.exit_code, 1) << "value '" << value << "'";
    EXPECT_EQ(rig.platform().open_count(), 0);
    // The console stops at the banner, because the complaint goes to the notes.
    EXPECT_EQ(rig.console(), kBanner);
    EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()),
              "radprog: RADPROG_ACCESS_CODE must be exactly five printable ASCII characters\n");
  }
}

TEST(StartupTest, AccessCodeSettingIsWhatTheLoaderGets) {
  // Space and "~" are the first and last printable ASCII characters, so this code tests both ends
  // of the accepted range. The simulated radio is given the same code below; the two must agree
  // for the loader to answer.
  setenv("RADPROG_ACCESS_CODE", "a b~c", 1);
  sim::RadioSettings settings = sound_radio();
  settings.access_code = "a b~c";
  Rig rig(settings);
  std::string hex = hex_file_text(3);
  sim::RunResult result = rig.run_with_file(hex);
  unsetenv("RADPROG_ACCESS_CODE");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(rig.count_sent("a b~c"), 1);
  EXPECT_EQ(rig.radio().records_programmed(), 3);
  EXPECT_EQ(rig.console().find("a b~c"), std::string::npos) << "the code is never printed";
}

TEST(ShutdownTest, VppOffThenG9ThenTheWaitThenThePortClosedAndTheLastLine) {
  Rig rig;
  sim::RunResult result = rig.run_with_file(hex_file_text(2));
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.hex_file_open_at_exit);

  const auto& signals = rig.platform().signals();
  // Must stop the test here: with fewer than two changes, the unsigned `size() - 2` below would
  // wrap round and index out of bounds.
  ASSERT_GE(signals.size(), 2u);
  // The last two line changes of the run are the shutdown's: RTS goes high first, then DTR, and
  // DTR going high is what takes Vpp off.
  const sim::SignalChange& rts = signals[signals.size() - 2];
  const sim::SignalChange& dtr = signals[signals.size() - 1];
  EXPECT_EQ(rts.signal, sim::Signal::kRts);
  EXPECT_TRUE(rts.level);
  EXPECT_EQ(dtr.signal, sim::Signal::kDtr);
  EXPECT_TRUE(dtr.level);

  std::string sent = rig.sent_bytes();
  EXPECT_EQ(sent.substr(sent.size() - 2), "G9");
  // Ties the two logs together: the last byte, the "9", is stamped no earlier than the DTR change.
  EXPECT_GE(rig.platform().sent().back().time, dtr.time);
  // The 2-tick wait: the run ends at the second tick boundary after the shutdown began.
  EXPECT_EQ(rig.platform().tick(), dtr.tick + 2);
  EXPECT_FALSE(rig.platform().port_open());
  // One close for the whole run: ending the program must not close the port a second time.
  EXPECT_EQ(rig.platform().close_count(), 1);
  EXPECT_TRUE(rig.platform().rts());
  EXPECT_TRUE(rig.platform().dtr());
  // The verdict of the check after the flashing comes directly before the closing line, so nothing
  // may be printed between them or after.
  const std::string ending = "The eeprom was not corrupted\nClosing down port COM1\n";
  EXPECT_EQ(rig.console().substr(rig.console().size() - ending.size()), ending);
}

}  // namespace
}  // namespace scenario
