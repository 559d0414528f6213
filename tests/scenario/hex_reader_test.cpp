// The HEX reader over small files: which records the check stores, and how it fails.
#include "loader/hex_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "loader/hex_file.h"
#include "run/run_context.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

// Each value picks one branch of the switch in the test below. The three failures all exit with
// code 2, so only the console text tells them apart.
enum class Ending { kEndRecord, kNoData, kFileFormat, kBadChecksum };

struct ReaderCase {
  const char* name;
  std::string file;
  // Stays empty for each failing case, even when good records come before the fault, because the
  // store is listed only after the check has returned.
  std::vector<std::string> records;  // each record's bytes as upper-case hex, colon left out
  Ending ending;
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

struct Reading {
  std::vector<std::string> records;
  // Set as the last act of the step, so it stays false when the check ends the run or an assertion
  // leaves the step early.
  bool ended_by_end_record = false;
  int exit_code = 0;
  std::string console;
};

// Checks `contents` as start-up does, then lists the records the store holds.
Reading read_file(const std::string& contents) {
  Rig rig;
  Reading reading;
  std::string path = write_file("reader.hex", contents);
  rig.run_step([&] {
    // The run keeps a bare pointer into `path`, so the string has to outlive the step.
    this_run.hex_file_name = path.c_str();
    // A failed assertion here returns from the lambda only; read_file still goes on to collect the
    // exit code and console.
    ASSERT_TRUE(hex_file_open(this_run.hex_file_name));
    check_hex_file();
    // A stored record takes its length byte, two address bytes, type, data and checksum, so length
    // + 5 bytes. With length 3 the record fills offsets 0 to 7 and the next starts at 8. A zero
    // length stops the walk, which is why the end record is not listed.
    for (std::int32_t at = 0; this_run.hex_store[at] != 0; at += this_run.hex_store[at] + 5) {
      std::string bytes;
      // Two hex digits and the terminating null.
      char digits[3];
      for (int i = 0; i < this_run.hex_store[at] + 5; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", this_run.hex_store[at + i]);
        bytes += digits;
      }
      reading.records.push_back(bytes);
    }
    reading.ended_by_end_record = true;
  });
  reading.exit_code = rig.exit_code();
  reading.console = rig.console();
  // Holds for failing files too, since this runs whichever way the step ended.
  EXPECT_EQ(this_run.hex_file, nullptr) << "the check closes the file";
  return reading;
}

class HexReaderTest : public testing::TestWithParam<ReaderCase> {};

TEST_P(HexReaderTest, DeliversTheRecordsOrFails) {
  const ReaderCase& c = GetParam();
  Reading reading = read_file(c.file);
  EXPECT_EQ(reading.records, c.records);
  switch (c.ending) {
    case Ending::kEndRecord:
      EXPECT_TRUE(reading.ended_by_end_record);
      EXPECT_EQ(reading.console, "");
      break;
    case Ending::kNoData:
      EXPECT_FALSE(reading.ended_by_end_record);
      EXPECT_EQ(reading.exit_code, 2);
      // The message names the file, so test_path has to give the same path that write_file
      // returned.
      EXPECT_EQ(reading.console, "ERROR : No data in " + test_path("reader.hex") + "\n");
      break;
    case Ending::kFileFormat:
      EXPECT_FALSE(reading.ended_by_end_record);
      EXPECT_EQ(reading.exit_code, 2);
      EXPECT_EQ(reading.console, "ERROR : File format.\n");
      break;
    case Ending::kBadChecksum:
      EXPECT_FALSE(reading.ended_by_end_record);
      EXPECT_EQ(reading.exit_code, 2);
      // The comparison is exact: the two newlines and the backspace belong to the expected output.
      EXPECT_EQ(reading.console, "\n\n\bERROR : File contains bad checksum\n");
      break;
  }
}

// Three data bytes at address 0100, type 00. The bytes before the checksum add up to 0x0A, and
// 0x100 - 0x0A = 0xF6.
const std::string kRecord = ":03010000010203F6";
const std::string kBytes = "03010000010203F6";
const std::string kEnd = ":00000001FF";

std::string long_record(int length) {
  // The line comes back with its colon and without a newline, so the cases add "\n" and strip the
  // colon with substr(1). At the limit of 197 data bytes the stored record takes 202 bytes.
  return hex_line(0x2000, 0, std::vector<std::uint8_t>(length, 0xA5));
}

// The rows pin down where a record may start. The first colon must open the file or follow a line
// feed; a carriage return alone does not count. After that first record, a colon is found
// anywhere, even on the same line.
const ReaderCase kReaderCases[] = {
    {"ColonIsTheFirstCharacter", kRecord + "\n" + kEnd + "\n", {kBytes}, Ending::kEndRecord},
    {"CrLfLines", "\r\n" + kRecord + "\r\n" + kEnd + "\r\n", {kBytes}, Ending::kEndRecord},
    {"CrOnlyLinesHideEveryColonButTheFirst",
     "header\r" + kRecord + "\r" + kEnd + "\r",
     {},
     Ending::kNoData},
    {"CrOnlyLinesAfterAFirstColon",
     kRecord + "\r" + kRecord + "\r" + kEnd + "\r",
     {kBytes, kBytes},
     Ending::kEndRecord},
    {"HeaderBlankLinesAndMidLineColonsAreSkipped",
     "Firmware: v2\r\n\r\nnote :x\n  " + kRecord + "\n" + kRecord + "\n" + kEnd + "\n",
     {kBytes},
     Ending::kEndRecord},
    // The f is passed over: the checksum byte reads 0x60, from the 6 and the next line's 0.
    {"LowerCaseDigitsArePassedOver", ":03010000010203f6\n" + kEnd + "\n", {}, Ending::kBadChecksum},
    {"SpacedDigitPairs", ":03 01 00 00 01 02 03 F6\n" + kEnd + "\n", {kBytes}, Ending::kEndRecord},
    {"RecordSplitOverTwoLines",
     ":0301000001\n0203F6\n" + kEnd + "\n",
     {kBytes},
     Ending::kEndRecord},
    {"TwoRecordsOnOneLine",
     kRecord + kRecord + "\n" + kEnd + "\n",
     {kBytes, kBytes},
     Ending::kEndRecord},
    {"TextAfterTheEndRecordIsNeverRead",
     kRecord + "\n" + kEnd + "\nnot hex at all: G\x1a:01",
     {kBytes},
     Ending::kEndRecord},
    {"ZeroLengthRecordOfAnotherTypeEndsTheData",
     kRecord + "\n:00000004FC\n" + kRecord + "\n",
     {kBytes},
     Ending::kEndRecord},
    {"ControlZEndsTheFileBeforeTheEndRecord",
     kRecord + "\n\x1a" + kEnd + "\n",
     {},
     Ending::kFileFormat},
    {"FileEndsInsideARecord", kRecord + "\n:0301000001", {}, Ending::kFileFormat},
    {"NoEndRecord", kRecord + "\n" + kRecord + "\n", {}, Ending::kFileFormat},
    {"NoColonAtALineStart", "data 03010000010203F6 :00\n", {}, Ending::kNoData},
    {"EmptyFile", "", {}, Ending::kNoData},
    {"LengthOf197Fits",
     long_record(197) + "\n" + kEnd + "\n",
     {long_record(197).substr(1)},
     Ending::kEndRecord},
    {"LengthAbove197IsAFormatError",
     long_record(198) + "\n" + kEnd + "\n",
     {},
     Ending::kFileFormat},
};

INSTANTIATE_TEST_SUITE_P(Files, HexReaderTest, testing::ValuesIn(kReaderCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                           // The name becomes part of the test's name, so each row needs a unique
                           // one made of letters and digits.
                           return info.param.name;
                         });

TEST(RecordChecksumTest, IsTheTwosComplementOfTheRecordsSum) {
  // The stored checksum is left out of the sum: adding 0xF6 to 0x0A would give 0x100 and a result
  // of 0.
  hex_record example = {0x03, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0xF6};
  EXPECT_EQ(record_checksum(example), 0xF6);
  // Carries above the low byte are dropped: 0xFE remains, and 0x100 - 0xFE = 0x02.
  hex_record end = {0x01, 0xFF, 0xFF, 0x00, 0xFF, 0x00};  // sum 0x2FE
  EXPECT_EQ(record_checksum(end), 0x02);
  // With a low byte of zero the complement has to wrap to 0x00, as 0x100 does not fit in a byte.
  hex_record zero_sum = {0x02, 0x00, 0x00, 0x00, 0x7F, 0x7F, 0x00};  // sum 0x100
  EXPECT_EQ(record_checksum(zero_sum), 0x00);
}

}  // namespace
}  // namespace scenario
