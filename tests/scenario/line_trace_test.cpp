// The line trace: the hiding of the access code as bytes are queued and leave in groups,
// and the simulated platform's trace of a whole run in the POSIX platform's format.
#include "platform/line_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "build_config.h"
#include "tests/scenario/rig.h"
#include "tests/support/trace_line.h"

namespace scenario {
namespace {

// The tests feed the mask and the line formatters by hand with exact inputs and outputs, then run
// the whole program on a simulated radio and read its trace back. Whole-run tests share this one
// small file, a record of three data bytes at 0100 and the end record, so the expected commands
// and progress text follow from it. The trace is split into header lines, event lines and byte
// groups, and a group that was wrapped over several lines is joined again before it is compared.
const std::string kFile = ":03010000010203F6\r\n:00000001FF\r\n";

// Queues `queued` (a '|' drops what is queued but has not left), lets the bytes leave in
// groups of the given sizes, and gives the mask as a string: '*' hidden, '.' shown.
std::string mask_of(const std::string& hidden, const std::string& queued,
                    const std::vector<std::size_t>& groups) {
  // The mask is told the hidden text before any byte is queued, since it is matched as the bytes
  // go through the queue.
  TraceMask mask;
  trace_mask_set(mask, reinterpret_cast<const std::uint8_t*>(hidden.data()), hidden.size());
  std::string shown;
  std::size_t group = 0;
  std::size_t queued_bytes = 0;
  // Takes one verdict for each byte that leaves, in the order the bytes were queued.
  auto leave = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) shown += trace_mask_take(mask) ? '*' : '.';
  };
  // Without a '|' the whole text is queued before the first byte leaves. That is why "Q7pX3"
  // leaving one byte at a time is still hidden from its first byte on: the match was complete by
  // then.
  for (char c : queued) {
    if (c == '|') {
      // What left so far leaves in the groups due; the rest is dropped.
      while (group < groups.size() && shown.size() + groups[group] <= queued_bytes) {
        leave(groups[group++]);
      }
      trace_mask_drop(mask);
      // The dropped bytes will never leave, so the count goes back to the number that did.
      // Otherwise a later '|' would let a group leave that has no bytes behind it.
      queued_bytes = shown.size();
      continue;
    }
    trace_mask_queue(mask, static_cast<std::uint8_t>(c));
    ++queued_bytes;
  }
  while (group < groups.size()) leave(groups[group++]);
  return shown;
}

TEST(LineTraceTest, TheHiddenBytesAreMaskedWhereverTheyLeave) {
  struct Case {
    const char* name;
    std::string queued;
    std::vector<std::size_t> groups;
    std::string expected;
  } cases[] = {
      {"alone", "Q7pX3", {5}, "*****"},
      {"amid a record", "abQ7pX3cd", {9}, "..*****.."},
      {"split over two writes", "abQ7pX3cd", {4, 5}, "..*****.."},
      {"one byte a write", "Q7pX3", {1, 1, 1, 1, 1}, "*****"},
      {"twice", "Q7pX3Q7pX3", {3, 7}, "**********"},
      {"a prefix only", "Q7pXQ7pX3", {9}, "....*****"},
      {"a prefix, then the rest after a drop", "abQ7p|X3", {2, 2}, "...."},
  };
  // In "Q7pXQ7pX3" the first four bytes start the code but do not finish it, so they are shown,
  // and the full code right after them is still found and hidden.
  for (const Case& c : cases) {
    EXPECT_EQ(mask_of("Q7pX3", c.queued, c.groups), c.expected) << c.name;
  }
}

TEST(LineTraceTest, LinesCarryTimeTicksAndTheVppStateTheLinesGive) {
  char line[TRACE_LINE_SIZE];
  // Times are in nanoseconds and printed in milliseconds with three decimals: 109850000 becomes
  // 109.850. The first flag is the new level of the named line, the other two are the states of
  // RTS and DTR, and both being off is what gives Vpp on.
  std::size_t length =
      trace_format_line_change(line, sizeof line, 109850000, 2, "DTR", false, false, false);
  // The text is built from the returned length, so the length is tested along with the characters.
  EXPECT_EQ(std::string(line, length),
            "      109.850 ms      2 ticks  DTR off -> Vpp on (RTS off, DTR off)\n");
  // One byte of each kind: G is printable and shown as itself, E is marked hidden and becomes **
  // and *, and 0x00 has no printable form and becomes a dot in the text column.
  const std::uint8_t bytes[] = {'G', 'E', 0x00};
  const bool hidden[] = {false, true, false};
  length = trace_format_bytes(line, sizeof line, 1000, 0, true, bytes, hidden, 3);
  EXPECT_EQ(std::string(line, length),
            "        0.001 ms      0 ticks  -> 47 ** 00                |G*.|\n");
}

TEST(LineTraceTest, TheSimulatedRunsTraceShowsTheExchangeWithTheAccessCodeMasked) {
  Rig rig;
  // The exchange must run to a good end, or the counts below would describe a run that was cut
  // short.
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const std::string code = RADPROG_BUILD_ACCESS_CODE;
  // These two checks give the later searches their meaning: the code not being in the trace proves
  // nothing unless the same code was named for hiding and was really sent.
  ASSERT_EQ(rig.platform().hidden(), code) << "the program named another code to hide";
  ASSERT_NE(rig.sent_bytes().find(code), std::string::npos) << "the code was never sent";
  const std::string trace = rig.platform().trace();
  std::istringstream lines(trace);
  int masked_lines = 0;
  std::vector<std::string> kinds;
  bool in_header = true;
  for (std::string line; std::getline(lines, line);) {
    // Once a line is not a header line this stays false, so a header-like line further down is
    // tested as a trace line like the rest.
    in_header = in_header && test_support::is_header_line(line);
    if (in_header) continue;
    EXPECT_TRUE(test_support::is_trace_line(line)) << line;
    if (line.find("-> ** ** ** ** **") != std::string::npos) ++masked_lines;
    // Takes the four characters after "ticks  ", which is seven characters long. A continuation
    // line has no such text; find then gives npos, adding 7 wraps round to 6, and the four
    // characters there are blanks that match none of the kinds.
    std::string kind = line.substr(line.find("ticks  ") + 7, 4);
    if (kind == "RTS " || kind == "DTR " || kind == "OPEN" || kind == "CLOS") kinds.push_back(line);
  }
  // The code is five bytes long and leaves as one group, so one line shows five masked bytes in a
  // row.
  EXPECT_EQ(masked_lines, 1);
  EXPECT_EQ(trace.find(code), std::string::npos);
  // The code could also show in the hex column, where a search for its text finds nothing, so its
  // first three bytes are looked for as hex pairs.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02X %02X %02X", code[0], code[1], code[2]);
  EXPECT_EQ(trace.find(hex), std::string::npos) << "the code's start shows in hex";
  // The open, Vpp on (RTS then DTR off), Vpp off, the shutdown's RTS and DTR, the close.
  ASSERT_EQ(kinds.size(), 10u);
  // Vpp follows the two lines together, so the checks look at the second change of a pair. At
  // index 4 DTR goes off with RTS already off and Vpp comes on; at index 6 both are on again and
  // Vpp is off.
  EXPECT_NE(kinds[0].find("OPEN COM1 sim at 9600 bit/s"), std::string::npos);
  EXPECT_NE(kinds[2].find("RTS on  -> Vpp off (RTS on, DTR on)"), std::string::npos);
  EXPECT_NE(kinds[4].find("DTR off -> Vpp on (RTS off, DTR off)"), std::string::npos);
  EXPECT_NE(kinds[6].find("DTR on  -> Vpp off (RTS on, DTR on)"), std::string::npos);
  EXPECT_NE(kinds[9].find("CLOSE COM1"), std::string::npos);
}

TEST(LineTraceTest, LongGroupsGoOnInLinesOf32WithTheirOffset) {
  // 70 bytes make two full lines of 32 and one of 6. The values run from 0x30 to 0x75, all
  // printable, so the text column shows each byte and a shifted or repeated byte would be seen.
  std::vector<std::uint8_t> bytes(70);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x30 + i);
  // The buffer is sized from the byte count, as the wrapped text is much longer than the
  // single-line buffer used elsewhere.
  std::vector<char> out(trace_bytes_line_size(bytes.size()));
  const std::string lines(
      out.data(), trace_format_bytes(out.data(), out.size(), 5000000, 0, false, bytes.data(),
                                     nullptr, bytes.size(), "personality"));
  const std::string first_hex =
      "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D "
      "4E 4F";
  // The direction, time and name stand on the first line. The last one begins at offset 64, where
  // the value is 0x30 + 64 = 0x70, the letter p, and carries no name.
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
            "        5.000 ms      0 ticks  <- " + first_hex +
                " |0123456789:;<=>?@ABCDEFGHIJKLMNO|  personality\n");
  // The last line pads its hex so that its text lines up with the others'.
  EXPECT_EQ(lines.substr(lines.rfind('\n', lines.size() - 2) + 1),
            "                         +64   <- 70 71 72 73 74 75" + std::string(3 * 26, ' ') +
                " |pqrstu|\n");
  // Reading the lines back must give one group, not three, with the original 70 bytes and the name
  // of its first line.
  const std::vector<test_support::TraceGroup> groups = test_support::trace_groups(lines);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].lines, 3);
  EXPECT_EQ(groups[0].bytes, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(groups[0].name, "personality");
  // A record of 32 data bytes (38 on the line) still stands on one line.
  std::vector<std::uint8_t> record(38, 0xFF);
  std::vector<char> one(trace_bytes_line_size(record.size()));
  const std::size_t length =
      trace_format_bytes(one.data(), one.size(), 0, 0, true, record.data(), nullptr, record.size());
  EXPECT_EQ(std::count(one.data(), one.data() + length, '\n'), 1);
}

// The header, then the events; the first line of each protocol name in the run's trace.
struct NamedRun {
  std::vector<std::string> header;
  std::vector<std::string> events;
  std::vector<test_support::TraceGroup> groups;
};

NamedRun read_run(const std::string& trace) {
  NamedRun run;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // Only lines before the first event count as header. A header line that came later would land
    // among the events, and the comparison with the expected header would miss it.
    if (test_support::is_header_line(line) && run.events.empty()) {
      run.header.push_back(line);
    } else {
      run.events.push_back(line);
    }
  }
  // Groups are read from the whole trace, not from the single events, because a long group spreads
  // over several lines.
  run.groups = test_support::trace_groups(trace);
  return run;
}

// The first group named `name` (or starting so), or null.
const test_support::TraceGroup* group_named(const NamedRun& run, const std::string& name) {
  for (const test_support::TraceGroup& group : run.groups) {
    if (group.name.rfind(name, 0) == 0) return &group;
  }
  return nullptr;
}

TEST(LineTraceTest, TheHeaderSaysWhatTheRunWasAndNeverTheCode) {
  setenv("RADPROG_ACCESS_CODE", RADPROG_BUILD_ACCESS_CODE, 1);
  Rig rig;
  const std::string hex = write_file("named.hex", kFile);
  ASSERT_EQ(rig.run({hex, "-1", "/9600"}).exit_code, 0);
  unsetenv("RADPROG_ACCESS_CODE");
  const NamedRun run = read_run(rig.platform().trace());
  const std::vector<std::string> expected = {
      std::string("# radprog line trace, version ") + RADPROG_VERSION,
      "# started 2026-12-21 11:30:00 UTC",
      "# command line: " + hex + " -1 /9600",
      // Each setting that is set, and where it came from.
      "# setting: RADPROG_ACCESS_CODE from the environment",
      "# access code: from the setting RADPROG_ACCESS_CODE",
      // The digest of the one data record's stored bytes, 03 01 00 00 01 02 03 F6.
      "# file: " + hex +
          "; records: 1, SHA-256 "
          "83a3c91462afea509a424e4f8754eebc0988ab2ab3f39a0fa641cd9cbeb1179c",
      "# port: COM1 sim at 9600 bit/s",
  };
  EXPECT_EQ(run.header, expected);
  EXPECT_EQ(rig.platform().trace().find(RADPROG_BUILD_ACCESS_CODE), std::string::npos);

  Rig built;
  ASSERT_EQ(built.run_with_file(kFile).exit_code, 0);
  const NamedRun plain = read_run(built.platform().trace());
  EXPECT_NE(std::find(plain.header.begin(), plain.header.end(),
                      "# access code: the build's (RADPROG_ACCESS_CODE is not set)"),
            plain.header.end());
}

TEST(LineTraceTest, EveryCommandAndReplyIsNamed) {
  Rig rig;
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const NamedRun run = read_run(rig.platform().trace());
  // Strings with a zero byte in them are given an explicit length, as a plain literal would end at
  // the first zero. The access code is expected as five zeros because that is how masked bytes
  // read back from the trace.
  const struct {
    bool sent;
    std::string bytes;
    std::string name;
  } expected[] = {
      {true, "U", "wake-up"},
      {false, ">", "awake"},
      {true, "GE", "identify"},
      {false, std::string("\0", 1), "identification"},
      {true, "GA", "read the personality"},
      {true, std::string("\0\0\0\0\0", 5), "access code"},  // masked
      {false, "\x01", "OK: the loader is awake"},
      {true, "\x02", "zero command"},
      {false, "\x01", "OK"},
      {true, "\x01", "erase command"},
      {true, std::string("\x00\x03\x01\x00\x00\x01\x02\x03\xF6", 9),
       "program command: record at 0100, 3 data bytes"},
      {true, "G9", "back to normal running"},
  };
  for (const auto& e : expected) {
    const test_support::TraceGroup* group = group_named(run, e.name);
    ASSERT_NE(group, nullptr) << e.name;
    EXPECT_EQ(group->sent, e.sent) << e.name;
    // Only the start of the group is compared, so an entry may give the first bytes of a longer
    // command or reply.
    EXPECT_EQ(group->bytes.substr(0, e.bytes.size()), e.bytes) << e.name;
  }
  // The whole download, wrapped, reads back to the radio's personality byte for byte.
  const test_support::TraceGroup* download = group_named(run, "personality bytes 0-6143");
  ASSERT_NE(download, nullptr);
  const std::vector<std::uint8_t>& eeprom = rig.radio().original_eeprom();
  EXPECT_EQ(download->bytes, std::string(eeprom.begin(), eeprom.end()));
  // 6144 bytes at 32 a line give 192 lines, which shows that the download really was wrapped and
  // joined again.
  EXPECT_EQ(download->lines, 6144 / 32);
}

TEST(LineTraceTest, AZeroAfterTheAccessCodeIsARefusal) {
  sim::RadioSettings settings = sound_radio();
  // The radio gives one wrong reply after the code and then behaves, so the program tries again
  // and the run still ends with exit code 0.
  settings.wrong_access_replies = 1;
  settings.wrong_access_byte = sim::kLoaderFail;
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const NamedRun run = read_run(rig.platform().trace());
  const test_support::TraceGroup* refusal = group_named(run, "refused: ");
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->bytes, std::string(1, '\0'));
  EXPECT_EQ(refusal->name, "refused: is the access code right?");
  // A 0x00 the loader gives a record is a failure, not a refusal.
  sim::RadioSettings failing = sound_radio();
  // Record 0 is the only data record of the file, so the 0x00 comes after a program command and
  // not after the access code. The same byte must then be named by what it answers.
  failing.fail_record = 0;
  Rig failed(failing);
  failed.run_with_file(kFile);
  const NamedRun failed_run = read_run(failed.platform().trace());
  EXPECT_EQ(group_named(failed_run, "refused: "), nullptr);
  ASSERT_NE(group_named(failed_run, "FAIL"), nullptr);
}

TEST(LineTraceTest, TheConsolesTextsStandInTheirPlace) {
  Rig rig;
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const NamedRun run = read_run(rig.platform().trace());
  // Gives the position of the first event holding the text, or -1. The positions used as an index
  // are asserted first, so that -1 never reaches the event list.
  auto index_of = [&](const std::string& text) {
    for (std::size_t i = 0; i < run.events.size(); ++i) {
      if (run.events[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // The trace writes a line end as a backslash and an n, so the search text needs the backslash
  // doubled.
  const int zeroing = index_of("CONSOLE \"Zeroing flash part...\\n\"");
  ASSERT_GE(zeroing, 0);
  // The neighbouring events are checked, not just the order: the text has to stand directly before
  // the command it announces.
  EXPECT_NE(run.events[zeroing + 1].find("zero command"), std::string::npos);
  const int erasing = index_of("CONSOLE \"Erasing flash part...\\n\"");
  ASSERT_GT(erasing, zeroing);
  EXPECT_NE(run.events[erasing - 1].find("<- 01"), std::string::npos) << "after the zero's OK";
  EXPECT_NE(run.events[erasing + 1].find("erase command"), std::string::npos);
  // The progress line with its tab and carriage return escaped, after the record's OK.
  const int progress = index_of("CONSOLE \"\\t0100\\r\"");
  ASSERT_GT(progress, erasing);
  EXPECT_LT(index_of("program command: record at 0100"), progress);
  EXPECT_LT(progress, index_of("Radio programmed."));
  // The closing text is printed after the port is closed, so it must still reach the trace once
  // the port's own last line is written.
  EXPECT_GT(index_of("CONSOLE \"Closing down port COM1\\n\""), index_of("CLOSE COM1"));
}

TEST(LineTraceTest, KeystrokesAndTheAbortRequestAreTraced) {
  // An earlier run with the same radio and file gives the time at which the erase command, byte
  // 01, first goes out. The runs below follow the same course up to that point, so one tick later
  // falls just after the erase has begun.
  const sim::Time erase = time_of_first_send(sound_radio(), kFile, std::string(1, '\x01'));
  Rig keyed;
  keyed.platform().press_key_at(erase + sim::kTick, 'q');
  keyed.run_with_file(kFile);
  // 71 is the hex code of q; a key is traced both as a byte and as a character.
  EXPECT_NE(keyed.platform().trace().find("KEY 71 |q|"), std::string::npos);
  Rig aborted;
  aborted.platform().abort_at(erase + sim::kTick);
  aborted.run_with_file(kFile);
  EXPECT_NE(aborted.platform().trace().find("ABORT requested"), std::string::npos);
}

// The running firmware's block writes, as a restore sends them: one block, or several in one
// group, named with the first address; anything of another shape, or sent while Vpp is on,
// is no block write.
TEST(LineTraceTest, RestoreBlocksAreNamedOnlyWhenWhole) {
  auto block = [](unsigned address) {
    std::string bytes = "GD\x10";
    bytes += static_cast<char>(address >> 8);
    bytes += static_cast<char>(address & 0xFF);
    bytes += std::string(16, '\xA5');  // 21 bytes in all
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
    bool vpp_on;
    std::string expected;
  } cases[] = {
      {"one block", block(0x1230), false, "write block at 1230"},
      {"three blocks", block(0x0000) + block(0x0010) + block(0x0020), false,
       "write 3 blocks from 0000"},
      {"a block cut short", block(0x0040).substr(0, 20), false, ""},
      {"a block and a stray byte", block(0x0040) + "G", false, ""},
      {"a second block of another shape", block(0x0040) + "GE" + std::string(19, '\0'), false, ""},
      {"a block while Vpp is on", block(0x0040), true, ""},
  };
  for (const auto& c : cases) {
    TraceNamer namer;
    trace_namer_lines(namer, !c.vpp_on, !c.vpp_on);
    char name[TRACE_NAME_SIZE];
    trace_name_sent(namer, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), nullptr,
                    c.bytes.size(), name);
    EXPECT_EQ(std::string(name), c.expected) << c.name;
  }
  // And in a run that restores a personality the flashing corrupted (the simulated line
  // takes the whole restore as one group).
  sim::RadioSettings settings = sound_radio();
  settings.corrupt_bytes_during_flash = 3;
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  const NamedRun run = read_run(rig.platform().trace());
  EXPECT_NE(group_named(run, "write 384 blocks from 0000"), nullptr);
}

// A console piece shows every byte: the usual escapes, a quote and a backslash escaped,
// and any other byte that is not printable ASCII as \xNN; a key its code, with the
// character when printable, and a key without one (an arrow) its scan code.
TEST(LineTraceTest, ConsoleTextIsEscapedAndKeysShowTheirCodes) {
  TraceConsole console;
  const std::string text = "a\tb\b\"q\\\x01\x7f\xc3\xa9\r";
  bool ended = false;
  ASSERT_EQ(trace_console_take(console, text.data(), text.size(), 0, 0, &ended), text.size());
  EXPECT_TRUE(ended);
  char line[TRACE_LINE_SIZE];
  const std::size_t length = trace_format_console(line, sizeof line, console);
  const std::string event(line, length);
  EXPECT_NE(event.find("CONSOLE \"a\\tb\\b\\\"q\\\\\\x01\\x7F\\xC3\\xA9\\r\"\n"), std::string::npos)
      << event;
  EXPECT_EQ(console.length, 0u);

  const struct {
    std::int16_t key;
    const char* text;
  } keys[] = {{'q', "KEY 71 |q|"},
              {0x03, "KEY 03 |.|"},
              {0x7F, "KEY 7F |.|"},
              {0xC3, "KEY C3 |.|"},
              {0x4800, "KEY 4800"},
              {0x3B00, "KEY 3B00"},
              {KEY_ABORT_REQUEST, "KEY 03 |.|"}};
  for (const auto& k : keys) {
    char key_text[32];
    trace_key_text(key_text, k.key);
    EXPECT_STREQ(key_text, k.text) << k.key;
  }
  // A scan code from the keyboard goes into the run's trace as one.
  const sim::Time erase = time_of_first_send(sound_radio(), kFile, std::string(1, '\x01'));
  Rig keyed;
  keyed.platform().press_key_at(erase + sim::kTick, 0x4800);
  keyed.run_with_file(kFile);
  EXPECT_NE(keyed.platform().trace().find("KEY 4800\n"), std::string::npos);
}

}  // namespace
}  // namespace scenario
