// radprog-trace's reading of a trace: lines written by the program's own formatters read back
// as the same events, every kind of damage refused with the line that shows it, and a whole
// simulated run (resends, a break, a restore) read as the radio model saw it.
#include "tools/trace/trace_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform/line_trace.h"
#include "tests/scenario/rig.h"
#include "tools/trace/run_view.h"
#include "tools/trace/writers.h"

namespace {

using radprog_trace::Event;
using radprog_trace::EventKind;
using radprog_trace::ReplyKind;
using radprog_trace::RunView;
using radprog_trace::Trace;

// Times in this test are nanoseconds; multiplying by kMs turns milliseconds into them. Every event
// time used here is a whole number of milliseconds, so the three decimals a trace line carries
// hold it exactly and it reads back equal.
constexpr std::int64_t kMs = 1000000;
// The tick a time falls in, as the writer counts it.
std::int64_t tick_of(std::int64_t ns) { return ns / 1000 * 1193182 / (65536LL * 1000000); }

// The formatter fills the buffer and returns the length, and both happen before the string is
// built from them. The other helpers below rely on the same order.
std::string text_event(std::int64_t ns, const char* text) {
  char line[TRACE_LINE_SIZE];
  return std::string(line, trace_format_text(line, sizeof line, ns, tick_of(ns), text));
}

// `hidden` marks bytes by position, and positions past its end count as shown. An empty `hidden`
// passes a null mask. A masked group may have at most 256 bytes, the size of `masked`.
std::string bytes_event(std::int64_t ns, bool sent, const std::vector<std::uint8_t>& bytes,
                        const char* name, const std::vector<bool>& hidden = {}) {
  // The buffer is sized from the byte count because a long group spreads over several lines, which
  // TRACE_LINE_SIZE is not used for here.
  std::vector<char> line(trace_bytes_line_size(bytes.size()));
  bool masked[256] = {};
  for (std::size_t i = 0; i < hidden.size(); ++i) masked[i] = hidden[i];
  return std::string(line.data(),
                     trace_format_bytes(line.data(), line.size(), ns, tick_of(ns), sent,
                                        bytes.data(), hidden.empty() ? nullptr : masked,
                                        bytes.size(), name));
}

// `which` and `level` give the change itself; `rts` and `dtr` give both lines as they stand after
// it, so the caller must keep them in step with `level`.
std::string line_event(std::int64_t ns, const char* which, bool level, bool rts, bool dtr) {
  char line[TRACE_LINE_SIZE];
  return std::string(line, trace_format_line_change(line, sizeof line, ns, tick_of(ns), which,
                                                    level, rts, dtr));
}

// The result of the take and `ended` are not looked at, so pass a text that one call takes whole,
// such as a single line with its newline.
std::string console_event(std::int64_t ns, const char* text) {
  TraceConsole console;
  bool ended = false;
  trace_console_take(console, text, std::strlen(text), ns, tick_of(ns), &ended);
  char line[TRACE_LINE_SIZE];
  return std::string(line, trace_format_console(line, sizeof line, console));
}

// A short trace of every kind of line, made by the program's own formatters.
std::string sample_trace() {
  char header[256];
  std::string trace(header, trace_format_header_start(header, sizeof header, RADPROG_VERSION,
                                                       1798000000));
  trace += std::string(header, trace_format_header(header, sizeof header, "command line: radprog fw.hex"));
  trace += std::string(header, trace_format_header(header, sizeof header, "port: COM1 /dev/ttyUSB0 at 9600 bit/s"));
  // The device has a space in its name, so a reader that took one word after the port would fail
  // the check of `device`.
  trace += text_event(1 * kMs, "OPEN COM1 /dev/tty USB0 at 9600 bit/s");
  // These two changes share the time of the OPEN: equal times are accepted, and only a step back
  // is refused.
  trace += line_event(1 * kMs, "DTR", true, false, true);
  trace += line_event(1 * kMs, "RTS", true, true, true);
  // The quotes, tab, backspace, control byte and newline all need escaping to fit in a quoted text
  // on one line.
  trace += console_event(2 * kMs, "Saving \"it\"\t\b\x01\n");
  // 1977 ms is 1977000 us, and 1977000 * 1193182 / 65536000000 is 35.99, cut to tick 35. The
  // TickOff case searches for this "35 ticks", so a new time here needs a new search text there.
  trace += bytes_event(1977 * kMs, true, {'U'}, "wake-up");
  trace += text_event(2000 * kMs, "BREAK on");
  trace += text_event(3000 * kMs, "BREAK off");
  std::vector<std::uint8_t> long_group(100);
  for (std::size_t i = 0; i < long_group.size(); ++i) long_group[i] = static_cast<std::uint8_t>(i * 7);
  trace += bytes_event(3100 * kMs, false, long_group, "personality bytes 0-99");
  trace += line_event(3200 * kMs, "RTS", false, false, true);
  // With both lines off the event says Vpp is on; the VppStateWrong case turns that one word
  // round.
  trace += line_event(3200 * kMs, "DTR", false, false, false);
  trace += bytes_event(3300 * kMs, true, {'a', 'b', '|', 'd', 'e'}, "access code",
                       {true, true, true, true, true});
  char key[32];
  trace_key_text(key, 0x4B00);
  trace += text_event(3400 * kMs, key);
  char abort[128];
  // The newline at the end of the cause would split the event over two lines; it is written as "?"
  // instead, as the check of the abort event expects.
  trace_abort_text(abort, sizeof abort, "SIGTERM from process 812\n");
  trace += text_event(3500 * kMs, abort);
  trace += text_event(3600 * kMs, "CLOSE COM1");
  return trace;
}

TEST(TraceReaderTest, ReadsBackEveryKindOfLineThatTheProgramsFormattersWrite) {
  Trace trace;
  std::string error;
  ASSERT_TRUE(radprog_trace::read_trace(sample_trace(), RADPROG_VERSION, trace, error)) << error;
  EXPECT_EQ(trace.command_line, "radprog fw.hex");
  EXPECT_EQ(trace.port, "COM1 /dev/ttyUSB0 at 9600 bit/s");
  // Seventeen event lines make fourteen events, because the three continuation lines join the
  // group they continue. The indexes below follow the order in sample_trace().
  ASSERT_EQ(trace.events.size(), 14u);
  const Event& open = trace.events[0];
  EXPECT_EQ(open.kind, EventKind::kOpen);
  EXPECT_EQ(open.device, "/dev/tty USB0");
  EXPECT_EQ(open.rate, 9600);
  EXPECT_EQ(trace.events[1].kind, EventKind::kLine);
  EXPECT_EQ(trace.events[1].line, "DTR");
  // DTR was raised first, so RTS must still read as off in this event.
  EXPECT_FALSE(trace.events[1].rts);
  EXPECT_TRUE(trace.events[1].dtr);
  EXPECT_EQ(trace.events[3].text, "Saving \"it\"\t\b\x01\n");
  EXPECT_EQ(trace.events[4].bytes, std::vector<std::uint8_t>{'U'});
  EXPECT_EQ(trace.events[4].name, "wake-up");
  EXPECT_EQ(trace.events[4].nanoseconds, 1977 * kMs);
  EXPECT_TRUE(trace.events[5].level);
  EXPECT_FALSE(trace.events[6].level);
  const Event& group = trace.events[7];
  ASSERT_EQ(group.bytes.size(), 100u) << "the continuation lines belong to their group";
  // 99 * 7 is 693, which as a byte is 181; it stands on the last continuation line, so the whole
  // group must have been joined to reach it.
  EXPECT_EQ(group.bytes[99], static_cast<std::uint8_t>(99 * 7));
  EXPECT_EQ(group.name, "personality bytes 0-99");
  EXPECT_EQ(trace.events[10].hidden, std::vector<bool>(5, true));
  EXPECT_EQ(trace.events[11].kind, EventKind::kKey);
  EXPECT_EQ(trace.events[11].text, "4B00");
  EXPECT_EQ(trace.events[12].kind, EventKind::kAbort);
  EXPECT_EQ(trace.events[12].text, "SIGTERM from process 812?") << "its cause, on its line";
  EXPECT_EQ(trace.events[13].kind, EventKind::kClose);
}

// One way to spoil the sample trace. `damage` gets its own copy of the text and returns the
// spoiled one; being a plain function pointer, it takes only lambdas without captures.
struct DamageCase {
  const char* name;
  std::string (*damage)(std::string);
  const char* error;  // the start of the error, "line N: ..."
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of DamageCase.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

// When `from` is not found the text comes back unchanged. The trace then reads without error and
// the damage test fails, so a search text that has gone stale is noticed.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The line numbers count the lines of sample_trace(): header 1 to 4, wake-up byte 9, long group 12
// to 15, CLOSE 21. Adding or removing a line there shifts the cases after it. HeaderOnly cuts at
// the first run of seven spaces, the padding before the first event's time. NulByte gives its
// length of 5, since a string made from the bare literal would end at the NUL.
const DamageCase kDamage[] = {
    {"Empty", [](std::string) { return std::string(); }, "line 1: the file is empty"},
    {"NotATrace", [](std::string) { return std::string("hello\n"); },
     "line 1: not a radprog line trace"},
    {"AnotherVersion",
     [](std::string t) { return replace_first(t, std::string("version ") + RADPROG_VERSION, "version 0.9"); },
     "line 1: a trace of radprog 0.9"},
    {"CutShort", [](std::string t) { return t.substr(0, t.size() - 5); },
     "line 21: the trace is cut short"},
    {"HeaderOnly", [](std::string t) { return t.substr(0, t.find("       ")); },
     "line 4: the trace has a header and no events"},
    {"PrintableColumnDamaged", [](std::string t) { return replace_first(t, "|U|", "|V|"); },
     "line 9: the printable column does not match"},
    {"HexDamaged", [](std::string t) { return replace_first(t, "-> 55 ", "-> 5G "); },
     "line 9: a byte line without bytes"},
    {"TimeBackwards",
     [](std::string t) { return replace_first(t, "     3000.000 ms", "     1000.000 ms"); },
     "line 11: time runs backwards"},
    {"TickOff", [](std::string t) { return replace_first(t, "     35 ticks  -> 55", "     99 ticks  -> 55"); },
     "line 9: the tick count does not agree"},
    {"ContinuationAlone", [](std::string t) { return replace_first(t, "  BREAK off\n", "  BREAK off\n                         +32   <- 00 |.|\n"); },
     "line 12: a continuation line that continues no byte group"},
    {"ContinuationWrongOffset", [](std::string t) { return replace_first(t, "+64 ", "+65 "); },
     "line 14: a continuation line that continues no byte group"},
    {"UnknownEvent", [](std::string t) { return replace_first(t, "ABORT requested:", "SPARKS flew:"); },
     "line 20: an event this version of radprog-trace does not know"},
    {"HeaderAmongEvents", [](std::string t) { return t + "# port: COM2\n"; },
     "line 22: a header line among the events"},
    {"ConsoleNotQuoted", [](std::string t) { return replace_first(t, "\\x01\\n\"", "\\x01\\n"); },
     "line 8: a console text that is not a whole quoted string"},
    {"VppStateWrong", [](std::string t) { return replace_first(t, "Vpp on (RTS off, DTR off)", "Vpp off (RTS off, DTR off)"); },
     "line 17: an event this version"},
    {"NulByte", [](std::string t) { return replace_first(t, "CLOSE", std::string("CL\0SE", 5)); },
     "line 21: a NUL byte"},
};

class TraceDamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(TraceDamageTest, IsRefusedNamingTheLine) {
  Trace trace;
  std::string error;
  EXPECT_FALSE(radprog_trace::read_trace(GetParam().damage(sample_trace()), RADPROG_VERSION,
                                         trace, error));
  // Only the start is compared, so the rest of a message may change freely. An error shorter than
  // the expected start fails the comparison too.
  EXPECT_EQ(error.substr(0, std::strlen(GetParam().error)), GetParam().error) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceDamageTest, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& info) {
                           // The case name becomes part of the test's name, so it must be unique
                           // and made of letters and digits.
                           return info.param.name;
                         });

// A decoder completes a byte only once it has seen the middle of its stop bit: the file must
// go on past the last one, also when nothing changes there (the line idles high).
TEST(TraceVcdTest, TheFileGoesOnPastTheLastStopBit) {
  char header[256];
  std::string text(header, trace_format_header_start(header, sizeof header, RADPROG_VERSION, 0));
  text += text_event(1 * kMs, "OPEN COM1 /dev/ttyS0 at 9600 bit/s");
  text += bytes_event(100 * kMs, false, {0x55}, "awake");
  Trace trace;
  std::string error;
  ASSERT_TRUE(radprog_trace::read_trace(text, RADPROG_VERSION, trace, error)) << error;
  const std::string vcd = radprog_trace::vcd_text(trace, radprog_trace::view_run(trace));
  ASSERT_NE(vcd.find("$timescale 1 us $end"), std::string::npos) << vcd;
  // In a VCD file a line starting with "#" gives a time, so the last such line is where the file
  // ends. Skipping two characters, the newline and the "#", leaves the number, in microseconds by
  // the timescale checked above.
  const std::size_t last = vcd.rfind("\n#");
  ASSERT_NE(last, std::string::npos);
  // The byte was read at 100 ms: its stop bit ended then; a bit lasts 104 us.
  EXPECT_GE(std::stoll(vcd.substr(last + 2)), 100000 + 104) << vcd.substr(last);
}

// A whole run on the simulated platform: a radio that wakes only after a break, asks for
// record 3 twice more and loses ten EEPROM bytes to the flashing.
TEST(TraceViewTest, ASimulatedRunReadsAsTheRadioSawIt) {
  sim::RadioSettings settings = scenario::sound_radio();
  settings.wake = sim::WakeBehaviour::kAfterBreak;
  settings.resend_record = 3;
  settings.resend_count = 2;
  settings.corrupt_bytes_during_flash = 10;
  scenario::Rig rig(settings);
  // The run still has to end with exit code 0: the ten lost bytes are put back by the restore
  // phase checked below.
  ASSERT_EQ(rig.run_with_file(scenario::hex_file_text(8, 16, 0x0100)).exit_code, 0);
  Trace trace;
  std::string error;
  ASSERT_TRUE(radprog_trace::read_trace(rig.platform().trace(), RADPROG_VERSION, trace, error))
      << error;
  const RunView view = radprog_trace::view_run(trace);
  EXPECT_TRUE(view.closed);
  EXPECT_EQ(view.rate, 9600);
  // The radio model keeps its own count of what it received, independent of the trace, so the two
  // must agree.
  ASSERT_EQ(static_cast<int>(view.records.size()), rig.radio().record_sends());
  int resent = 0, asked_again = 0;
  for (const radprog_trace::RecordSend& send : view.records) {
    // The two counts mark different ends of a repeat. Record 3 goes out three times: the first two
    // sends are answered with a request to resend, and the last two are the repeats, so both
    // counts come to 2.
    resent += send.resent;
    asked_again += send.kind == ReplyKind::kResend;
    if (send.resent) {
      // Records are counted from 0 and hold 16 bytes each from 0x0100, so record 3 starts at
      // 0x0100 + 3 * 0x10 = 0x0130.
      EXPECT_EQ(send.address, 0x0130u);
    }
    EXPECT_NE(send.reply, nullptr);
  }
  EXPECT_EQ(resent, 2);
  EXPECT_EQ(asked_again, 2);
  EXPECT_EQ(static_cast<int>(view.breaks.size()), rig.radio().breaks_seen());
  // Without this, a trace and a model that both counted no break would pass the comparison above.
  EXPECT_GE(view.breaks.size(), 1u);
  // A single span means Vpp never dropped between its start and its end. It is an ASSERT because
  // the checks below index the first span.
  ASSERT_EQ(view.vpp_on.size(), 1u);
  std::vector<std::string> phases;
  for (const radprog_trace::Phase& phase : view.phases) phases.push_back(phase.name);
  EXPECT_EQ(phases, (std::vector<std::string>{"open", "wake-up", "backup", "watchdog wait",
                                              "loader", "zero", "erase", "records", "check",
                                              "restore", "check", "shutdown"}));
  // Vpp is on from the watchdog wait to the check.
  EXPECT_EQ(view.vpp_on[0].begin, view.phases[3].span.begin);
  // Phase 8 is the first of the two checks. Vpp may go off up to 10 ms after that phase begins.
  EXPECT_LE(view.vpp_on[0].end, view.phases[8].span.begin + 10 * kMs);
  EXPECT_EQ(view.last_console_line, "The eeprom has been restored");
  const std::string summary = radprog_trace::summary_text(trace, view);
  // Ten sends are the eight records of the file plus the two repeats of record 3.
  EXPECT_NE(summary.find("records: 10 sent, 8 confirmed, 2 asked again"), std::string::npos)
      << summary;
  int lines = 0;
  for (char c : summary) lines += c == '\n';
  EXPECT_LE(lines, 20) << summary;
}

}  // namespace
