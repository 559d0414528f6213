// The HEX file is read once, whole, and checked right after it is opened: a file that fails
// ends the program with exit code 2 before the port is opened, and what is programmed is
// exactly what was checked, whatever happens to the file on disk afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "loader/hex_file.h"
#include "loader/hex_reader.h"
#include "run/run_context.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string& kBanner = test_support::kBanner;
const std::string kRecord = ":03010000010203F6\r\n";
const std::string kEnd = ":00000001FF\r\n";

// `count` one-byte records, the most records a 64 KiB part can take.
std::string one_byte_records(int count) {
  std::string text;
  for (int r = 0; r < count; ++r) {
    text += hex_line(r & 0xFFFF, 0, {static_cast<std::uint8_t>(r)}) + "\n";
  }
  return text + kEnd;
}

struct BadFileCase {
  const char* name;
  std::function<std::string()> make;  // makes the file, returns its path
  std::string console;                // after the banner; "@" stands for the path
  std::string note;                   // standard error; "@" stands for the path
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }

std::string file_of(const std::string& text) { return write_file("firmware.hex", text); }

std::string with_path(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
  return text;
}

class BadFileTest : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadFileTest, EndsWithExitCodeTwoBeforeThePortIsOpened) {
  const BadFileCase& c = GetParam();
  std::string path = c.make();
  Rig rig;
  sim::RunResult result = rig.run({path});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(rig.console(), kBanner + with_path(c.console, path));
  EXPECT_EQ(test_support::notes_before_result(rig.platform().notes()), with_path(c.note, path));
  // The radio is never touched: no open, no line change, no byte.
  EXPECT_EQ(rig.platform().open_count(), 0);
  EXPECT_TRUE(rig.platform().signals().empty());
  EXPECT_TRUE(rig.platform().sent().empty());
  EXPECT_FALSE(result.hex_file_open_at_exit);
  EXPECT_FALSE(result.hex_file_checked);
}

const char kTooLong[] =
    "radprog: @: no end record within its first 4194304 characters: not a HEX file for a "
    "64 KiB part\n";

const BadFileCase kBadFileCases[] = {
    {"BadChecksumInTheLastRecord",
     [] { return file_of(kRecord + kRecord + ":03010000010203F5\r\n" + kEnd); },
     "\n\n\bERROR : File contains bad checksum\n", ""},
    {"LowerCaseDigitsMakeABadChecksum", [] { return file_of(":03010000010203f6\r\n" + kEnd); },
     "\n\n\bERROR : File contains bad checksum\n", ""},
    {"NoEndRecord", [] { return file_of(kRecord + kRecord); }, "ERROR : File format.\n", ""},
    {"RecordTooLong",
     [] { return file_of(kRecord + hex_line(0, 0, std::vector<std::uint8_t>(198, 1)) + kEnd); },
     "ERROR : File format.\n", ""},
    {"NoRecordAtAll", [] { return file_of("nothing here\r\n"); }, "ERROR : No data in @\n", ""},
    {"ADirectoryCannotBeOpened",
     [] {
       std::string path = test_path("a-folder");
       std::filesystem::create_directories(path);
       return path;
     },
     "ERROR : Can't open @.\n", "radprog: @ cannot be read: Is a directory\n"},
    {"DevZero", [] { return std::string("/dev/zero"); }, "", kTooLong},
    {"AGibibyteOfNuls",
     [] {
       std::string path = file_of("");
       std::filesystem::resize_file(path, std::uintmax_t{1} << 30);  // sparse
       return path;
     },
     "", kTooLong},
    {"MoreRecordsThanThePartTakes", [] { return file_of(one_byte_records(65537)); }, "",
     "radprog: @: its records hold more than a 64 KiB part takes (393216 bytes of records at "
     "most)\n"},
};

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, testing::ValuesIn(kBadFileCases),
                         [](const testing::TestParamInfo<BadFileCase>& info) {
                           return info.param.name;
                         });

// Checks the file at `path` as start-up does; true when it passed.
bool passes_the_check(const std::string& path) {
  Rig rig;
  return rig.run_step([&] {
    this_run.hex_file_name = path.c_str();
    ASSERT_TRUE(hex_file_open(this_run.hex_file_name));
    check_hex_file();
  });
}

TEST(HexFileCheckTest, TheStoreHoldsAPartFullOfOneByteRecords) {
  ASSERT_TRUE(passes_the_check(file_of(one_byte_records(65536))));
  EXPECT_EQ(this_run.hex_store_length, 65536 * 6 + 1);
  EXPECT_EQ(this_run.hex_store[this_run.hex_store_length - 1], 0);
  EXPECT_FALSE(passes_the_check(file_of(one_byte_records(65537))));
}

TEST(HexFileCheckTest, TheTextLimitCountsTheCharactersReadUpToTheEndRecord) {
  // The end record's length byte is the last character read: at the limit it is still in.
  auto text_reading = [](std::int32_t characters) {
    return std::string(static_cast<std::size_t>(characters) - 4, ' ') + "\n:00000001FF\n";
  };
  EXPECT_TRUE(passes_the_check(file_of(text_reading(HEX_FILE_TEXT_LIMIT))));
  EXPECT_FALSE(passes_the_check(file_of(text_reading(HEX_FILE_TEXT_LIMIT + 1))));
}

TEST(HexFileCheckTest, APipeIsReadOnceAndProgrammed) {
  std::string hex = hex_file_text(12);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], hex.data(), hex.size()), static_cast<ssize_t>(hex.size()));
  close(ends[1]);
  Rig rig;
  sim::RunResult result = rig.run({"/dev/fd/" + std::to_string(ends[0])});
  close(ends[0]);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(rig.console().find("\n\nRadio programmed.\n"), std::string::npos);
  std::vector<std::uint8_t> flash(rig.radio().flash().begin(), rig.radio().flash().end());
  EXPECT_EQ(flash, flash_image_of(hex));
}

struct ChangedFileCase {
  const char* name;
  std::string replacement;  // what the file holds from the erase on
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const ChangedFileCase& c, std::ostream* out) { *out << c.name; }

class ChangedFileTest : public testing::TestWithParam<ChangedFileCase> {};

TEST_P(ChangedFileTest, WhatIsProgrammedIsWhatWasChecked) {
  std::string hex = hex_file_text(30);
  std::string path = file_of(hex);
  Rig rig;
  rig.radio().set_log([&](const std::string& event) {
    if (event == "loader: erase") write_file("firmware.hex", GetParam().replacement);
  });
  sim::RunResult result = rig.run({path});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(rig.console().find("\n\nRadio programmed.\n"), std::string::npos);
  EXPECT_EQ(rig.radio().records_programmed(), 30);
  std::vector<std::uint8_t> flash(rig.radio().flash().begin(), rig.radio().flash().end());
  EXPECT_EQ(flash, flash_image_of(hex));
}

const ChangedFileCase kChangedFileCases[] = {
    {"ReplacedByAnotherFirmware", hex_file_text(30, 16, 0x4000)},
    {"Truncated", hex_file_text(30).substr(0, 400)},
};

INSTANTIATE_TEST_SUITE_P(DuringTheErase, ChangedFileTest, testing::ValuesIn(kChangedFileCases),
                         [](const testing::TestParamInfo<ChangedFileCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace scenario
