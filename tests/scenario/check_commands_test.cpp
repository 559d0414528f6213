// radprog-check on the simulated platform: the lines check's states, prompts and verdicts
// from scripted answers, the loopback against a sound and a faulty plug, the radio check's
// bytes against the radio model. Every part ends through the shutdown with RTS and DTR on.
#include "control/check_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/port_list.h"
#include "sim/bench_plug.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

// Printed before the arguments are judged, so the refused command lines at the end of this file
// expect it too. kOpening follows only once the program tries to open the port, even if that open
// then fails.
const std::string kBanner = "\nGeneral Purpose 80C52 Bench Check v1.3\n\n";
const std::string kOpening =
    "The com ports are running out of the serial libraries\nOpening port COM1...\n";
// Tied to CHECK_FAILED: the verdict and fault tables below expect this line exactly when the exit
// code says failed, and expect it to be missing when the check passed.
const std::string kNotSound = "Flashing must not be tried until this is mended.\n";

// A bench plug on the simulated line, and radprog-check run against it.
struct Bench {
  explicit Bench(sim::PlugSettings settings = sim::PlugSettings{})
      : plug(settings), platform(plug) {}
  sim::RunResult run(const std::vector<std::string>& args) {
    return sim::run_program(platform, args, radprog_check_main);
  }
  // Scripts `keys` as typed one after the other, before the program asks.
  void type(const std::string& keys) {
    // All the keys are queued at time 0 and taken in their order, so the program finds an answer
    // waiting at each prompt and spends no ticks on the typing. The exact tick counts below rest
    // on this.
    for (char key : keys) platform.press_key_at(0, key);
  }
  // Must stay declared before platform: members are built in the order of their declaration, and
  // platform's constructor is handed this plug.
  sim::BenchPlug plug;
  sim::SimPlatform platform;
};

// Drops the timing that each LineByte carries and keeps the values in their order, for comparing
// with plain strings.
std::string bytes_of(const std::vector<sim::LineByte>& bytes) {
  std::string text;
  for (const sim::LineByte& byte : bytes) text += static_cast<char>(byte.byte);
  return text;
}

// The end every part shares: RTS and DTR on, "G9" the last bytes sent, the port closed and
// its closing line last on the console.
void expect_shut_down(const sim::SimPlatform& platform) {
  EXPECT_TRUE(platform.rts());
  EXPECT_TRUE(platform.dtr());
  EXPECT_FALSE(platform.port_open());
  const std::string sent = bytes_of(platform.sent());
  // With fewer than two bytes sent, the start falls back to 0, so the comparison fails in the
  // ordinary way; an unsigned size - 2 would wrap round and make substr throw.
  EXPECT_EQ(sent.substr(sent.size() >= 2 ? sent.size() - 2 : 0), "G9");
  const std::string& console = platform.console();
  const std::string closing = "Closing down port COM1\n";
  // Guards the subtraction below against wrapping when the console is shorter than the closing
  // line. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(console.size(), closing.size());
  EXPECT_EQ(console.substr(console.size() - closing.size()), closing);
}

// RTS and DTR were never off, so the Vpp supply never went on.
void expect_lines_never_off(const sim::SimPlatform& platform) {
  for (const sim::SignalChange& change : platform.signals()) {
    // A break is logged in the same list and has an end as well as a start, so its changes say
    // nothing about RTS or DTR and are passed over.
    if (change.signal != sim::Signal::kBreak) {
      EXPECT_TRUE(change.level) << "tick " << change.tick;
    }
  }
}

// ---- lines --------------------------------------------------------------------------

TEST(LinesCheckTest, StepsThroughTheFourStatesOneLineAtATimeEndingOnBothOn) {
  Bench bench;  // RTS looped to CTS, DTR to DSR
  bench.type("yyyy");
  sim::RunResult result = bench.run({"lines"});
  EXPECT_EQ(result.exit_code, CHECK_PASSED);
  EXPECT_EQ(bench.platform.console(),
            kBanner + kOpening +
                "Watch the Vpp supply with a meter or an LED; answer y or n for each state\n"
                "(s: no meter, a loopback plug only; q: stop).\n\n"
                "Step 1 of 4: RTS off, DTR on\n"
                "  input lines: CTS off, DSR on, DCD off, RI off\n"
                "  RTS off, DTR on: Vpp must be OFF. Is it? (y/n/s) y\n"
                "Step 2 of 4: RTS off, DTR off\n"
                "  input lines: CTS off, DSR off, DCD off, RI off\n"
                "  RTS off, DTR off: Vpp must be ON. Is it? (y/n/s) y\n"
                "Step 3 of 4: RTS on, DTR off\n"
                "  input lines: CTS on, DSR off, DCD off, RI off\n"
                "  RTS on, DTR off: Vpp must be OFF. Is it? (y/n/s) y\n"
                "Step 4 of 4: RTS on, DTR on\n"
                "  input lines: CTS on, DSR on, DCD off, RI off\n"
                "  RTS on, DTR on: Vpp must be OFF. Is it? (y/n/s) y\n"
                "\n"
                "Vpp read: RTS off DTR on OFF, both off ON, RTS on DTR off OFF, both on OFF\n"
                "Verdict: the cable switches Vpp as radprog expects.\n"
                "Plug: CTS follows RTS and DSR follows DTR: both lines reach the plug.\n"
                "Lines check passed.\n"
                "Closing down port COM1\n");
  // The levels the plug saw, each change one line: open (both on), the four states, and the
  // shutdown's on/on.
  std::vector<std::pair<bool, bool>> states;
  // The log can hold the same pair twice running, so only changes of the pair are kept. That is
  // why the shutdown's on/on leaves no entry of its own: it merges with step 4, which already has
  // both lines on.
  for (const sim::BenchPlug::Lines& lines : bench.plug.line_log()) {
    std::pair<bool, bool> state{lines.rts, lines.dtr};
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  // Each pair is RTS, then DTR. The first two are the open, the other four the steps: RTS off,
  // then DTR off as well, then RTS on alone, then both on.
  const std::vector<std::pair<bool, bool>> expected = {{false, true},  {true, true},  {false, true},
                                                       {false, false}, {true, false}, {true, true}};
  // The open sets DTR, then RTS: the plug sees DTR alone on first.
  EXPECT_EQ(states, expected);
  // With the answers typed ahead, each state follows the last after the two ticks the
  // switch and the input lines have to settle: the open's RTS, then each step's RTS.
  std::vector<std::int64_t> rts_ticks;
  for (const sim::SignalChange& change : bench.platform.signals()) {
    // The platform logs RTS each time it is set, even to the level it already has. Step 2 sets it
    // off again and step 4 on again, so each step leaves a tick here.
    if (change.signal == sim::Signal::kRts) rts_ticks.push_back(change.tick);
  }
  ASSERT_EQ(rts_ticks.size(), 6u);  // the open, four steps, the shutdown
  // Measured from the open's RTS at index 0: steps 1 to 4 must come 2, 4, 6 and 8 ticks after it.
  // An extra tick of waiting in one step would show in that step and in those after it.
  for (int step = 1; step <= 4; ++step) EXPECT_EQ(rts_ticks[step] - rts_ticks[0], 2 * step);
  expect_shut_down(bench.platform);
}

struct Cable {
  const char* name;
  // Each prompt names the level Vpp must have, so y confirms that level and n means the opposite.
  // "yyny" therefore reads OFF, ON, ON, OFF: Vpp is on whenever DTR is off, whatever RTS does,
  // which is the verdict that RTS is dead.
  const char* answers;  // to the four prompts, in their order
  const char* verdict;
  int exit_code;
};

// GoogleTest finds this overload through the argument's namespace and shows the row's name in its
// messages; without it, it would print the raw bytes of the struct. It has to stay in the same
// namespace as Cable.
void PrintTo(const Cable& cable, std::ostream* out) { *out << cable.name; }

class LinesVerdictTest : public ::testing::TestWithParam<Cable> {};

// The states in order: RTS off DTR on (OFF), both off (ON), RTS on DTR off (OFF), both on
// (OFF); an answer n says Vpp read the other way.
const Cable kCables[] = {
    {"Sound", "yyyy", "Verdict: the cable switches Vpp as radprog expects.\n", CHECK_PASSED},
    {"Inverted", "ynyn",
     "Verdict: the cable is inverted: Vpp is ON with both lines on, where radprog expects it "
     "OFF.\n",
     CHECK_FAILED},
    {"RtsDead", "yyny", "Verdict: RTS does not switch Vpp, DTR alone does: the RTS line is dead.\n",
     CHECK_FAILED},
    {"DtrDead", "nyyy", "Verdict: DTR does not switch Vpp, RTS alone does: the DTR line is dead.\n",
     CHECK_FAILED},
    {"StuckOn", "nynn", "Verdict: Vpp is stuck ON: neither RTS nor DTR switches it.\n",
     CHECK_FAILED},
    {"StuckOff", "ynyy", "Verdict: Vpp is stuck OFF: neither RTS nor DTR switches it.\n",
     CHECK_FAILED},
    {"EitherLine", "nyny",
     "Verdict: Vpp comes ON with either line off; radprog expects it ON only with both lines "
     "off.\n",
     CHECK_FAILED},
    {"OnWithBothOn", "yyyn",
     "Verdict: Vpp is ON with both lines on: radprog could never switch it off.\n", CHECK_FAILED},
    {"OffWithBothOffOnly", "nnyy",
     "Verdict: Vpp stays OFF with both lines off: radprog could never switch it on.\n",
     CHECK_FAILED},
};

// One run per row of kCables. With the input lines hidden the plug cannot add a judgement of its
// own, so the exit code follows from the four answers alone.
TEST_P(LinesVerdictTest, NamesHowTheCableSwitchesVpp) {
  const Cable& cable = GetParam();
  sim::PlugSettings settings;
  settings.show_lines = false;  // a Vpp cable: no input lines to judge
  Bench bench(settings);
  bench.type(cable.answers);
  sim::RunResult result = bench.run({"lines"});
  EXPECT_EQ(result.exit_code, cable.exit_code);
  const std::string& console = bench.platform.console();
  EXPECT_NE(console.find("  input lines: this port does not show them\n"), std::string::npos);
  EXPECT_NE(console.find(cable.verdict), std::string::npos) << console;
  // Compares two truth values, so it fails both when the warning is missing after a failed check
  // and when it appears after a passed one. The next check does the same for the closing line of a
  // pass.
  EXPECT_EQ(console.find(kNotSound) != std::string::npos, cable.exit_code == CHECK_FAILED);
  EXPECT_EQ(console.find("Lines check passed.\n") != std::string::npos,
            cable.exit_code == CHECK_PASSED);
  expect_shut_down(bench.platform);
}

INSTANTIATE_TEST_SUITE_P(Cables, LinesVerdictTest, ::testing::ValuesIn(kCables),
                         [](const ::testing::TestParamInfo<Cable>& info) {
                           // The name becomes part of the test's name, so in each table it must be
                           // unique and made of letters, digits or underscores only; a space or a
                           // hyphen would be refused.
                           return std::string(info.param.name);
                         });

struct PlugCase {
  const char* name;
  bool show_lines;
  bool cts_from_rts;
  bool dsr_from_dtr;
  const char* says;
  int exit_code;
};

void PrintTo(const PlugCase& plug, std::ostream* out) { *out << plug.name; }

class LinesPlugTest : public ::testing::TestWithParam<PlugCase> {};

// One open loop is a failure, since the other line shows that a plug is there. With both open
// nothing moves, which looks the same as no plug at all, so the result is "could not run" and not
// "failed". The last row has both loops sound but hidden, and ends the same way.
const PlugCase kPlugs[] = {
    {"Looped", true, true, true,
     "Plug: CTS follows RTS and DSR follows DTR: both lines reach the plug.\n", CHECK_PASSED},
    {"CtsOpen", true, false, true, "Plug: CTS does not follow RTS.\n", CHECK_FAILED},
    {"DsrOpen", true, true, false, "Plug: DSR does not follow DTR.\n", CHECK_FAILED},
    {"NoPlug", true, false, false, "The input lines did not change.\nNothing could be checked.\n",
     CHECK_NOT_RUN},
    {"LinesUnseen", false, true, true, "Nothing could be checked.\n", CHECK_NOT_RUN},
};

// Without a meter (every answer s) only the input lines are judged.
TEST_P(LinesPlugTest, JudgesTheInputLinesWithoutAMeter) {
  const PlugCase& plug = GetParam();
  sim::PlugSettings settings;
  settings.show_lines = plug.show_lines;
  settings.cts_from_rts = plug.cts_from_rts;
  settings.dsr_from_dtr = plug.dsr_from_dtr;
  Bench bench(settings);
  // One s for each of the four states. Vpp is then unread and the cable's switch gets no verdict,
  // which leaves the input lines as the only thing that can decide the exit code.
  bench.type("ssss");
  sim::RunResult result = bench.run({"lines"});
  EXPECT_EQ(result.exit_code, plug.exit_code);
  const std::string& console = bench.platform.console();
  EXPECT_NE(console.find("Vpp was not read in every state: the cable's switch is not judged.\n"),
            std::string::npos);
  EXPECT_NE(console.find(plug.says), std::string::npos) << console;
  expect_shut_down(bench.platform);
}

INSTANTIATE_TEST_SUITE_P(Plugs, LinesPlugTest, ::testing::ValuesIn(kPlugs),
                         [](const ::testing::TestParamInfo<PlugCase>& info) {
                           return std::string(info.param.name);
                         });

// A CTS on in every state, through a plug whose DSR follows DTR: on a port whose driver is
// cdc_acm (which shows CTS on whatever the device says) RTS is not judged; on any other the
// plug's CTS is at fault.
TEST(LinesCheckTest, ACtsAlwaysOnIsTheDriversOnACdcAcmPortAndThePlugsElsewhere) {
  struct Case {
    const char* driver;
    const char* says;
    int exit_code;
  };
  const Case cases[] = {
      {"cdc_acm",
       "Plug: DSR follows DTR; CTS cannot be read on this port: its driver, cdc_acm, shows "
       "CTS on whatever the line does, so RTS is not checked.\nNothing could be checked.\n",
       CHECK_NOT_RUN},
      {"ftdi_sio", "Plug: CTS does not follow RTS.\n", CHECK_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    sim::PlugSettings settings;
    settings.cts_from_rts = false;
    settings.fixed_lines = COM_CTS;
    Bench bench(settings);
    port_list list{};
    port_entry& port = list.ports[list.port_count++];
    std::snprintf(port.device, sizeof port.device, "%s", bench.platform.com_device(0));
    std::snprintf(port.driver, sizeof port.driver, "%s", c.driver);
    bench.platform.set_port_list(list);
    bench.type("ssss");
    sim::RunResult result = bench.run({"lines"});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_NE(bench.platform.console().find(c.says), std::string::npos) << bench.platform.console();
    expect_shut_down(bench.platform);
  }
}

// Input lines that follow late, as a network port's server notices: the check gives a plug
// that has followed so far up to 18 more ticks in each state. A lag within that is judged
// sound, with each state read once the lines have followed; a longer one shows lines that
// never change in time, and is not judged.
TEST(LinesCheckTest, APlugWhoseLinesFollowLateIsGivenTimeUpToABound) {
  struct Lag {
    int ticks;
    int exit_code;
    const char* says;
  };
  // The two lags lie on either side of the bound: 12 ticks is within the 2 settling ticks plus 18
  // more, 22 is beyond those 20.
  for (const Lag& lag :
       {Lag{12, CHECK_PASSED, "Plug: CTS follows RTS and DSR follows DTR"},
        Lag{22, CHECK_NOT_RUN, "The input lines did not change.\nNothing could be checked.\n"}}) {
    SCOPED_TRACE(lag.ticks);
    sim::PlugSettings settings;
    settings.lines_lag = lag.ticks * sim::kTick;
    Bench bench(settings);
    bench.type("ssss");
    sim::RunResult result = bench.run({"lines"});
    EXPECT_EQ(result.exit_code, lag.exit_code);
    const std::string& console = bench.platform.console();
    EXPECT_NE(console.find(lag.says), std::string::npos) << console;
    expect_shut_down(bench.platform);
    // The step timing below holds only for a plug that followed in time, so the longer lag stops
    // here.
    if (lag.exit_code != CHECK_PASSED) continue;
    EXPECT_NE(console.find("Step 1 of 4: RTS off, DTR on\n"
                           "  input lines: CTS off, DSR on, DCD off, RI off\n"),
              std::string::npos)
        << console;
    // Each step's RTS change comes once the last state's lines have followed, the lag after
    // the change before (the settling ticks within it).
    std::vector<std::int64_t> rts_ticks;
    for (const sim::SignalChange& change : bench.platform.signals()) {
      if (change.signal == sim::Signal::kRts) rts_ticks.push_back(change.tick);
    }
    ASSERT_EQ(rts_ticks.size(), 6u);
    for (int step = 1; step <= 4; ++step) {
      // Taken from one RTS change to the next, where the prompt plug's test counts from the open.
      // Step 1 is measured against the open at index 0, so the check also waits for the open's own
      // levels to arrive before it moves a line. With a lag of 12, step 4 comes 48 ticks after the
      // open.
      EXPECT_EQ(rts_ticks[step] - rts_ticks[step - 1], lag.ticks) << "step " << step;
    }
  }
}

TEST(LinesCheckTest, KeysOtherThanAnAnswerArePassedOverAndAMeterOverrulesAGoodPlug) {
  Bench bench;  // a looped plug, but the meter says the cable is inverted
  // With x, the carriage return and ! passed over, the answers are y, n, y, n, the same as the
  // Inverted row of kCables. Had one of the stray keys counted as an answer, the later ones would
  // have slipped to the wrong states.
  bench.type("x\ryn!yn");
  EXPECT_EQ(bench.run({"lines"}).exit_code, CHECK_FAILED);
  const std::string& console = bench.platform.console();
  EXPECT_NE(console.find("Verdict: the cable is inverted"), std::string::npos);
  EXPECT_NE(console.find("Plug: CTS follows RTS"), std::string::npos);
  EXPECT_NE(console.find(kNotSound), std::string::npos);
}

TEST(LinesCheckTest, StoppedMidwayEndsThroughTheShutdownWithVppOff) {
  struct Stop {
    const char* name;
    const char* keys;
    bool signal;
  };
  // A y before the stop moves the check on to step 2, where RTS and DTR are both off and a sound
  // cable has Vpp on. That is the state in which leaving without the shutdown would matter most.
  // Escape comes at step 1, before any answer.
  for (const Stop& stop : {Stop{"q", "yq", false}, Stop{"Ctrl-C", "y\x03", false},
                           Stop{"Escape", "\x1b", false}, Stop{"signal", "y", true}}) {
    SCOPED_TRACE(stop.name);
    Bench bench;
    bench.type(stop.keys);
    // Only step 1 has an answer in this case, so the check is left waiting at a prompt for a key
    // that never comes, and the abort is what ends the wait.
    if (stop.signal) bench.platform.abort_at(10 * sim::kTick);
    sim::RunResult result = bench.run({"lines"});
    EXPECT_EQ(result.exit_code, CHECK_NOT_RUN);
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(bench.platform.console().find("\nThe check was stopped.\n"), std::string::npos);
    // The answers given before the stop must not be turned into a partial verdict.
    EXPECT_EQ(bench.platform.console().find("Verdict"), std::string::npos);
    expect_shut_down(bench.platform);
  }
}

// ---- loopback -----------------------------------------------------------------------

std::string pattern() {
  std::string bytes;
  // 167 is odd and so shares no factor with 256: the products modulo 256 run through each byte
  // value exactly once. The first bytes are 55, then FC (85 + 167 = 252). Neighbours differ
  // widely, so a lost byte shows at once in the one that takes its place.
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(static_cast<std::uint8_t>(i * 167 + 0x55));
  return bytes;
}

TEST(LoopbackCheckTest, ASoundLoopReturnsThePatternWholeAndTheBreak) {
  Bench bench;
  sim::RunResult result = bench.run({"loopback"});
  EXPECT_EQ(result.exit_code, CHECK_PASSED);
  // The times can be worked out: 256 bytes of 10 bits each, start and stop bits included, are 2560
  // bits, or 266 ms at 9600 bit/s. A tick is about 55 ms, so the last byte is seen at the fifth
  // tick, 274 ms.
  EXPECT_EQ(bench.platform.console(),
            kBanner + kOpening +
                "TX must be wired to RX.  Press any key to abort.\n"
                "The pattern came back whole: 256 bytes at 9600 bit/s.\n"
                "Round trip: the first byte back within 1 tick, the last within 5 ticks "
                "(274 ms; the bytes alone take 266 ms on the line).\n"
                "A break was sent and came back.\n"
                "Loopback check passed.\n"
                "Closing down port COM1\n");
  // Every byte value once, then the shutdown's two.
  EXPECT_EQ(bytes_of(bench.platform.sent()), pattern() + "G9");
  // One break, of three ticks.
  std::vector<std::int64_t> break_ticks;
  for (const sim::SignalChange& change : bench.platform.signals()) {
    if (change.signal == sim::Signal::kBreak) break_ticks.push_back(change.tick);
  }
  // The start and the end of the single break. This must hold before the entries are indexed.
  // Below, sent()[256] is the first byte after the 256 of the pattern, at indexes 0 to 255, and so
  // the shutdown's G.
  ASSERT_EQ(break_ticks.size(), 2u);
  EXPECT_EQ(break_ticks[1] - break_ticks[0], 3);
  // Three ticks for the break to come back, then the shutdown's "G9".
  EXPECT_EQ(bench.platform.sent()[256].queued_tick - break_ticks[1], 3);
  // Unlike the lines check, the loopback must leave RTS and DTR alone, since a cable that switches
  // Vpp may be attached while it runs.
  expect_lines_never_off(bench.platform);
  expect_shut_down(bench.platform);
}

TEST(LoopbackCheckTest, TheRateIsTheOneAsked) {
  Bench bench;
  // The options stand on both sides of the command, so their place does not matter. At this rate
  // the 2560 bits take about 22 ms, less than one tick, which is why the first and the last byte
  // are both back within 1 tick.
  EXPECT_EQ(bench.run({"/115200", "loopback", "-1"}).exit_code, CHECK_PASSED);
  EXPECT_EQ(bench.platform.opened_rate(), 115200);
  EXPECT_NE(bench.platform.console().find("The pattern came back whole: 256 bytes at 115200 "
                                          "bit/s.\nRound trip: the first byte back within 1 "
                                          "tick, the last within 1 tick"),
            std::string::npos)
      << bench.platform.console();
}

struct Fault {
  const char* name;
  int drop_every;
  bool echo_twice;
  bool echo;
  bool echo_breaks;
  // Whether the port can report a break at all, apart from whether one comes back (echo_breaks).
  // break_zero_byte adds the other sign of a break, a zero among the received bytes.
  bool show_breaks;
  bool break_zero_byte;
  const char* says;
  int exit_code;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class LoopbackFaultTest : public ::testing::TestWithParam<Fault> {};

const Fault kFaults[] = {
    {"DropsBytes", 50, false, true, true, true, false,
     "The pattern did not come back whole: 251 of 256 bytes came back, the first wrong one is "
     "byte 50 (sent 4C, back F3).\n",
     CHECK_FAILED},
    {"NoEcho", 0, false, false, true, true, false,
     "Nothing came back of 256 bytes sent at 9600 bit/s.\n", CHECK_FAILED},
    {"BreakLost", 0, false, true, false, true, false, "A break was sent and did not come back.\n",
     CHECK_FAILED},
    {"BreaksUnseen", 0, false, true, false, false, false,
     "A break was sent; this port cannot show whether it came back.\n", CHECK_PASSED},
    // A driver that counts no breaks: the zero byte a break reads as still shows it.
    {"BreakAsZeroByte", 0, false, true, true, false, true,
     "A break was sent and came back (as a zero byte).\n", CHECK_PASSED},
    // Each byte twice (an echo on top of the loop): the second byte back is already wrong.
    {"EchoesTwice", 0, true, true, true, true, false,
     "The pattern did not come back whole: 256 of 256 bytes came back, the first wrong one is "
     "byte 2 (sent FC, back 55).\n",
     CHECK_FAILED},
    {"BreakCountedAndZeroByte", 0, false, true, true, true, true,
     "A break was sent and came back.\n", CHECK_PASSED},
};

TEST_P(LoopbackFaultTest, SaysWhatCameBack) {
  const Fault& fault = GetParam();
  sim::PlugSettings settings;
  settings.drop_every = fault.drop_every;
  settings.echo_twice = fault.echo_twice;
  settings.echo = fault.echo;
  settings.echo_breaks = fault.echo_breaks;
  settings.show_breaks = fault.show_breaks;
  settings.break_zero_byte = fault.break_zero_byte;
  Bench bench(settings);
  sim::RunResult result = bench.run({"loopback"});
  EXPECT_EQ(result.exit_code, fault.exit_code);
  const std::string& console = bench.platform.console();
  EXPECT_NE(console.find(fault.says), std::string::npos) << console;
  EXPECT_EQ(console.find(kNotSound) != std::string::npos, fault.exit_code == CHECK_FAILED);
  expect_shut_down(bench.platform);
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopbackFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

TEST(LoopbackCheckTest, AKeystrokeStopsIt) {
  sim::PlugSettings settings;
  settings.echo = false;
  Bench bench(settings);
  // The pattern alone takes nearly five ticks on the line and nothing comes back, so the key finds
  // the check still waiting. Without the key the same plug gives CHECK_FAILED, as the NoEcho row
  // shows; a stop must give CHECK_NOT_RUN.
  bench.platform.press_key_at(5 * sim::kTick);
  EXPECT_EQ(bench.run({"loopback"}).exit_code, CHECK_NOT_RUN);
  EXPECT_NE(bench.platform.console().find("\nThe check was stopped.\n"), std::string::npos);
  expect_shut_down(bench.platform);
}

// ---- radio --------------------------------------------------------------------------

const std::string kIdentified =
    "The current flash software revision is 129A\nPersonality size is 6k\n"
    "Radio: revision 129A, size code 18, personality 6144 bytes\n";

TEST(RadioCheckTest, WakesAndIdentifiesWithVppOffAndNoLoaderCommand) {
  Rig rig;
  sim::RunResult result = sim::run_program(rig.platform(), {"radio"}, radprog_check_main);
  EXPECT_EQ(result.exit_code, CHECK_PASSED);
  EXPECT_EQ(rig.console(), kBanner + kOpening +
                               "Vpp stays off: RTS and DTR stay on.  Press any key to abort.\n" +
                               test_support::kAwake + kIdentified +
                               "Radio check passed.\nClosing down port COM1\n");
  // The whole of what was sent, compared exactly, so any further command to the radio would fail
  // here. The last two bytes are the shutdown's.
  EXPECT_EQ(rig.sent_bytes(), "UGEG9");
  // The radio's pause after the open, as radprog's: the open's line change to the first "U".
  ASSERT_FALSE(rig.platform().signals().empty());
  // Counted from the first line change of the open, which sets DTR, to the moment the program
  // queues the byte. 36 ticks are about two seconds.
  EXPECT_EQ(rig.platform().sent()[0].queued_tick - rig.platform().signals()[0].tick, 36);
  expect_lines_never_off(rig.platform());
  EXPECT_FALSE(rig.radio().vpp_on());
  expect_shut_down(rig.platform());
}

TEST(RadioCheckTest, ReadsThePersonalityTwiceAndComparesTheReads) {
  Rig rig;
  EXPECT_EQ(sim::run_program(rig.platform(), {"radio", "read"}, radprog_check_main).exit_code,
            CHECK_PASSED);
  // One unbroken string: the second read has to follow the first, and the result the second, with
  // nothing else printed between them.
  EXPECT_NE(rig.console().find(test_support::saving(6144) + test_support::comparing(6144) +
                               "The two reads of the personality agree (6144 bytes).\n"
                               "Radio check passed.\n"),
            std::string::npos)
      << rig.console();
  // One GA for each of the two reads. The zero counts after it, with the lines never off, show
  // that reading the personality leaves the radio's flash unwritten.
  EXPECT_EQ(rig.count_sent("GA"), 2);
  EXPECT_EQ(rig.count_sent("GD"), 0);
  EXPECT_EQ(rig.radio().blocks_written(), 0);
  expect_lines_never_off(rig.platform());
  expect_shut_down(rig.platform());
}

TEST(RadioCheckTest, FailuresOfTheRadio) {
  struct Case {
    const char* name;
    sim::RadioSettings settings;
    // sim::kNever stands for no key at all; the loop below then skips press_key_at.
    sim::Time key_at;
    std::vector<std::string> args;
    const char* says;
  };
  // This radio never answers, so the row needs a key to end the waking. At tick 30 it comes within
  // the 36 ticks of pause after the open and is already waiting when the waking starts. Giving up
  // by key counts as a failed check.
  sim::RadioSettings silent = sound_radio();
  silent.wake = sim::WakeBehaviour::kNever;
  sim::RadioSettings odd_size = sound_radio();
  // The console shows the code in hexadecimal, 40, and a size of 0 bytes. The check must fail on
  // that although a read was asked for, since there is no length to read.
  odd_size.size_code = 0x40;
  sim::RadioSettings unsteady = sound_radio();
  unsteady.differing_reads = 1;
  const Case cases[] = {
      {"silent",
       silent,
       30 * sim::kTick,
       {"radio"},
       "\nCould not wake up radio\nCheck the loopback first: a dead wire and a radio that is "
       "off look alike.\n"},
      {"unknown size code",
       odd_size,
       sim::kNever,
       {"radio", "read"},
       "Radio: revision 129A, size code 40, personality 0 bytes\n"
       "radprog knows no personality of this size code: it could keep no backup.\n"},
      {"reads differ",
       unsteady,
       sim::kNever,
       {"radio", "read"},
       "The two reads of the personality differ.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.settings);
    if (c.key_at != sim::kNever) rig.platform().press_key_at(c.key_at);
    sim::RunResult result = sim::run_program(rig.platform(), c.args, radprog_check_main);
    EXPECT_EQ(result.exit_code, CHECK_FAILED);
    EXPECT_NE(rig.console().find(c.says), std::string::npos) << rig.console();
    EXPECT_EQ(rig.radio().blocks_written(), 0);
    expect_lines_never_off(rig.platform());
    expect_shut_down(rig.platform());
  }
}

// The first of the two reads stops after 100 bytes; a keystroke then ends the wait for the
// rest: the check says it was stopped, reads nothing more and writes nothing.
TEST(RadioCheckTest, AFirstReadThatStopsEndsAsStopped) {
  sim::RadioSettings settings = sound_radio();
  settings.ga_stop_after = 100;
  Rig rig(settings);
  rig.platform().press_key_at(10 * sim::kUnitsPerSecond);
  sim::RunResult result = sim::run_program(rig.platform(), {"radio", "read"}, radprog_check_main);
  EXPECT_EQ(result.exit_code, CHECK_NOT_RUN);
  EXPECT_NE(rig.console().find("\nThe check was stopped.\n"), std::string::npos) << rig.console();
  EXPECT_EQ(rig.console().find("agree"), std::string::npos);
  EXPECT_EQ(rig.count_sent("GA"), 1) << "no second read";
  EXPECT_EQ(rig.radio().blocks_written(), 0);
  expect_lines_never_off(rig.platform());
  expect_shut_down(rig.platform());
}

TEST(RadioCheckTest, ASignalWhileWakingCouldNotRun) {
  sim::RadioSettings silent = sound_radio();
  silent.wake = sim::WakeBehaviour::kNever;
  Rig rig(silent);
  // The same silent radio as in the failures above, but ended by a signal and not a key: the
  // result is then "could not run" instead of "failed". Tick 60 lies past the pause after the
  // open.
  rig.platform().abort_at(60 * sim::kTick);
  EXPECT_EQ(sim::run_program(rig.platform(), {"radio"}, radprog_check_main).exit_code,
            CHECK_NOT_RUN);
  expect_lines_never_off(rig.platform());
  expect_shut_down(rig.platform());
}

// ---- the command line ---------------------------------------------------------------

const char kUsage[] =
    "usage : radprog-check lines|loopback|radio [read] [-X] [/bbbb]\n"
    "        radprog-check ports [--save COMn DEVICE]\n"
    "where : lines    steps rts and dtr through their four states; a meter on\n"
    "                 the vpp supply tells whether vpp follows them.\n"
    "        loopback sends a pattern and a break, with tx wired to rx.\n"
    "        radio    wakes and identifies the radio, vpp off; with 'read' it\n"
    "                 also reads the personality twice and compares the reads.\n"
    "        ports    lists the serial ports and what stands in the way of each;\n"
    "                 it opens none. --save writes DEVICE's stable name into\n"
    "                 the user's configuration file as COMn's device.\n"
    "        'X' is the COMM port number to use. (default = 1)\n"
    "        'bbbb' is a 4 digit baud rate. (default = 9600)\n"
    "exit  : 0 passed, 1 failed, 2 could not run\n";

TEST(CheckCommandLineTest, RefusalsBeforeThePortOpens) {
  struct Case {
    std::vector<std::string> args;
    std::string console;
  };
  // An option's message is printed as the option is read, so "/1200" reports its rate before the
  // usage text that the missing command brings. "/5" is accepted as an option and refused only by
  // the open, so its console has kOpening as well.
  const Case cases[] = {
      {{}, kBanner + kUsage},
      {{"flash"}, kBanner + kUsage},
      {{"lines", "read"}, kBanner + kUsage},
      {{"radio", "read", "read"}, kBanner + kUsage},
      {{"loopback", "lines"}, kBanner + kUsage},
      {{"/1200"}, kBanner + "Radio baud rate changed to 1200 baud.\n" + kUsage},
      {{"-5", "lines"}, kBanner + "\nERROR : 5 is not a valid COMM port number\n"},
      {{"loopback", "/5"},
       kBanner + "Radio baud rate changed to 5 baud.\n" + kOpening +
           "Can not open com port.   Exiting...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Bench bench;
    EXPECT_EQ(bench.run(c.args).exit_code, CHECK_NOT_RUN);
    // The whole console is compared, so these refusals must also end without the "Closing down
    // port" line: no port was opened that would need the shutdown. For the same reason not even
    // its "G9" may be sent.
    EXPECT_EQ(bench.platform.console(), c.console);
    EXPECT_TRUE(bench.platform.sent().empty());
  }
}

}  // namespace
}  // namespace scenario
