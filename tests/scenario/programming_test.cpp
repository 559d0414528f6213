// Flash programming as the loader and the user see it: the bytes of each send, resends,
// the loader's verdicts, a keystroke.
#include <gtest/gtest.h>

#include <ostream>

#include "build_config.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string kRecord = ":03010000010203F6\r\n";
const std::string kEnd = ":00000001FF\r\n";
const std::string kRecordSend("\x00\x03\x01\x00\x00\x01\x02\x03\xF6", 9);
using test_support::kBeware;
const std::string& kClosing = test_support::kClosingCom1;

// What the host sent to the loader: everything after the last access code.
std::string sent_to_loader(const Rig& rig) {
  std::string sent = rig.sent_bytes();
  std::size_t at = sent.rfind(RADPROG_BUILD_ACCESS_CODE);
  return at == std::string::npos ? std::string() : sent.substr(at + 5);
}

TEST(ProgrammingTest, OneRecordGoesOutWithItsCommandByteAfterZeroAndErase) {
  Rig rig;
  ASSERT_EQ(rig.run_with_file(kRecord + kEnd).exit_code, 0);
  std::string loader = sent_to_loader(rig);
  EXPECT_EQ(loader.substr(0, 2 + kRecordSend.size()), std::string("\x02\x01", 2) + kRecordSend);
  EXPECT_NE(rig.console().find("Zeroing flash part...\nErasing flash part...\n"
                               "Programming part...\nAddress :\n\t0100\r\n\nRadio programmed.\n"
                               "Turning off power with rts and dtr\n"),
            std::string::npos);
  EXPECT_EQ(rig.radio().flash()[0x100], 0x01);
  EXPECT_EQ(rig.radio().flash()[0x102], 0x03);
}

TEST(ProgrammingTest, EndRecordAloneStillZeroesAndErases) {
  Rig rig;
  ASSERT_EQ(rig.run_with_file(kEnd).exit_code, 0);
  EXPECT_EQ(sent_to_loader(rig).substr(0, 2), std::string("\x02\x01", 2));
  EXPECT_EQ(rig.radio().record_sends(), 0);
  EXPECT_NE(rig.console().find("Erasing flash part...\nProgramming part...\nAddress :\n"
                               "\n\nRadio programmed.\n"),
            std::string::npos);
}

TEST(ProgrammingTest, ExtendedAddressRecordIsSentLikeData) {
  Rig rig;
  ASSERT_EQ(rig.run_with_file(":020000040000FA\r\n" + kRecord + kEnd).exit_code, 0);
  EXPECT_EQ(rig.count_sent(std::string("\x00\x02\x00\x00\x04\x00\x00\xFA", 8)), 1);
  EXPECT_NE(rig.console().find("Address :\n\t0000\r\t0100\r\n\nRadio programmed.\n"),
            std::string::npos);
}

TEST(ProgrammingTest, WholeFileLandsInTheFlashImage) {
  Rig rig;
  std::string hex = hex_file_text(40, 32, 0x0800);
  ASSERT_EQ(rig.run_with_file(hex).exit_code, 0);
  std::vector<std::uint8_t> flash(rig.radio().flash().begin(), rig.radio().flash().end());
  EXPECT_EQ(flash, flash_image_of(hex));
  EXPECT_EQ(rig.radio().records_programmed(), 40);
}

struct ResendCase {
  const char* name;
  int resends;     // RESEND answers before the loader's last word
  bool fail_last;  // the last word is `last_word` instead of LOADER_OK
  std::uint8_t last_word;
  int sends;  // sends of the record on the line
  bool programmed;
  const char* note;  // the line on standard error that names the record
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const ResendCase& c, std::ostream* out) { *out << c.name; }

class ResendTest : public testing::TestWithParam<ResendCase> {};

TEST_P(ResendTest, RecordIsSentUntilTakenAtMostFiveTimes) {
  const ResendCase& c = GetParam();
  sim::RadioSettings settings = sound_radio();
  settings.resend_record = 0;
  settings.resend_count = c.resends;
  if (c.fail_last) {
    settings.fail_record = 0;
    settings.fail_reply = c.last_word;
  }
  Rig rig(settings);
  sim::RunResult result = rig.run_with_file(kRecord + kEnd);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(rig.count_sent(kRecordSend), c.sends);
  if (c.programmed) {
    EXPECT_NE(rig.console().find("Address :\n\t0100\r\n\nRadio programmed.\n"), std::string::npos);
  } else {
    EXPECT_EQ(after(rig.console(), "Address :\n"),
              "Address :\n\nError while programming flash part.\nTerminating programming.\n" +
                  kBeware + kClosing);
    EXPECT_FALSE(rig.radio().vpp_on());
  }
  EXPECT_EQ(rig.platform().notes().find(c.note) == std::string::npos, c.programmed)
      << rig.platform().notes();
}

const ResendCase kResendCases[] = {
    {"TwoResendsThenOk", 2, false, 0, 3, true, "the record at address"},
    {"FourResendsThenOk", 4, false, 0, 5, true, "the record at address"},
    {"FifthSendStillAskedAgainIsUnconfirmed", 5, false, 0, 5, false,
     "radprog: the loader still asked for the record at address 0100 after 5 sends\n"},
    {"FailAtTheThirdSend", 2, true, sim::kLoaderFail, 3, false,
     "radprog: the loader failed the record at address 0100\n"},
    // A reply that is none of the three does not confirm the record either.
    {"OddReplyIsUnconfirmed", 0, true, 0x41, 1, false,
     "radprog: the loader answered 0x41 to the record at address 0100\n"},
};

INSTANTIATE_TEST_SUITE_P(Loader, ResendTest, testing::ValuesIn(kResendCases),
                         [](const testing::TestParamInfo<ResendCase>& info) {
                           return info.param.name;
                         });

struct VerdictCase {
  const char* name;
  std::uint8_t zero_reply;
  std::uint8_t erase_reply;
  std::string messages;
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

class VerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, ZeroAndEraseVerdicts) {
  const VerdictCase& c = GetParam();
  sim::RadioSettings settings = sound_radio();
  settings.zero_reply = c.zero_reply;
  settings.erase_reply = c.erase_reply;
  Rig rig(settings);
  EXPECT_EQ(rig.run_with_file(kRecord + kEnd).exit_code, 0);
  EXPECT_EQ(after(rig.console(), "Zeroing"), c.messages + kBeware + kClosing);
  EXPECT_EQ(rig.radio().record_sends(), 0);
}

const VerdictCase kVerdictCases[] = {
    {"ZeroFails", sim::kLoaderFail, sim::kLoaderOk,
     "Zeroing flash part...\nUnable to zero flash part.\nProgramming terminated.\n"},
    {"EraseFails", sim::kLoaderOk, sim::kLoaderFail,
     "Zeroing flash part...\nErasing flash part...\nUnable to erase flash part.\n"
     "Programming terminated.\n"},
    {"ZeroAnsweredWithResend", sim::kLoaderResend, sim::kLoaderOk,
     "Zeroing flash part...\nUnexpected response from 80C51\nProgramming Terminated.\n"},
    {"EraseAnsweredWithAStrangeByte", sim::kLoaderOk, 0x7E,
     "Zeroing flash part...\nErasing flash part...\nUnexpected response from 80C51\n"
     "Programming Terminated.\n"},
};

INSTANTIATE_TEST_SUITE_P(Loader, VerdictTest, testing::ValuesIn(kVerdictCases),
                         [](const testing::TestParamInfo<VerdictCase>& info) {
                           return info.param.name;
                         });

TEST(ProgrammingTest, KeystrokeWhileTheLoaderErasesCancels) {
  sim::RadioSettings settings = sound_radio();
  settings.erase_time = 600 * sim::kUnitsPerSecond;
  Rig rig(settings);
  // The erase begins well within two minutes of the start and lasts ten.
  rig.platform().press_key_at(120 * sim::kUnitsPerSecond);
  EXPECT_EQ(rig.run_with_file(kRecord + kEnd).exit_code, 0);
  EXPECT_EQ(after(rig.console(), "Erasing"),
            "Erasing flash part...\nProgramming cancelled.\n" + kBeware + kClosing);
  EXPECT_EQ(rig.radio().erase_commands(), 1);
  EXPECT_EQ(rig.radio().record_sends(), 0);
  EXPECT_EQ(rig.platform().keystrokes_taken(), 1);
}

TEST(ProgrammingTest, EveryWaitingKeystrokeIsTakenBeforeTheCancel) {
  sim::RadioSettings settings = sound_radio();
  settings.erase_time = 600 * sim::kUnitsPerSecond;
  Rig rig(settings);
  for (int i = 0; i < 3; ++i) rig.platform().press_key_at(120 * sim::kUnitsPerSecond);
  EXPECT_EQ(rig.run_with_file(kRecord + kEnd).exit_code, 0);
  EXPECT_EQ(rig.platform().keystrokes_taken(), 3);
  EXPECT_EQ(rig.platform().keystrokes_waiting(), 0);
  EXPECT_NE(rig.console().find("Programming cancelled.\n"), std::string::npos);
}

}  // namespace
}  // namespace scenario

namespace scenario {
namespace {

TEST(ProgrammingTest, CancelDropsTheQueuedRecordSoOnlyG9ReachesTheFirmware) {
  // Records whose data hold service commands ("U", then "GD" block writes), as a firmware
  // image may by chance. A keystroke cancels while a whole record is still queued.
  std::vector<std::uint8_t> data;
  const std::uint8_t commands[] = {'U', 'G', 'D', 0x10, 0x01, 0x00};
  for (int i = 0; i < 197; ++i) data.push_back(i % 22 < 6 ? commands[i % 22] : 0xEE);
  std::string file = hex_line(0x2000, 0, data) + "\r\n" + hex_line(0x20C5, 0, data) + "\r\n" + kEnd;
  sim::Time second_record =
      time_of_first_send(sound_radio(), file, std::string("\x00\xC5\x20\xC5", 4));
  ASSERT_GT(second_record, 0);

  Rig rig;
  rig.platform().press_key_at(second_record);
  ASSERT_EQ(rig.run_with_file(file).exit_code, 0);
  EXPECT_NE(rig.console().find("Programming cancelled.\n"), std::string::npos);
  // After the first record: at most the byte or two already on the wire, then "G9".
  std::string sent = rig.sent_bytes();
  std::size_t first = sent.find(std::string("\x00\xC5\x20\x00", 4));
  ASSERT_NE(first, std::string::npos);
  std::string after_first = sent.substr(first + 203);
  EXPECT_LE(after_first.size(), 4u);
  EXPECT_EQ(after_first.substr(after_first.size() - 2), "G9");
  EXPECT_EQ(rig.radio().blocks_written(), 0);
  EXPECT_EQ(rig.radio().eeprom(), rig.radio().original_eeprom());
}

TEST(ProgrammingTest, KeystrokeBeforeARecordIsSentCancelsAfterThePreviousProgressLine) {
  // The keystroke comes at the moment the second record would be queued, just after the
  // first was taken, so the test before the second send sees it: the first record's
  // progress line still stands before the cancel.
  std::vector<std::uint8_t> data(16, 0x11);
  std::string file = hex_line(0x2000, 0, data) + "\r\n" + hex_line(0x2010, 0, data) + "\r\n" + kEnd;
  Rig reference;
  reference.run_with_file(file);
  std::size_t second = reference.sent_bytes().find(std::string("\x00\x10\x20\x10", 4));
  ASSERT_NE(second, std::string::npos);

  Rig rig;
  rig.platform().press_key_at(reference.platform().sent()[second].queued);
  ASSERT_EQ(rig.run_with_file(file).exit_code, 0);
  EXPECT_EQ(rig.count_sent(std::string("\x00\x10\x20\x10", 4)), 0) << "the second record was sent";
  EXPECT_NE(rig.console().find("Address :\n\t2000\rProgramming cancelled.\n"), std::string::npos)
      << rig.console();
}

}  // namespace
}  // namespace scenario

namespace scenario {
namespace {

// A keystroke typed while the program handles a loader reply: the key test before the
// next command keeps that command from the loader.
struct KeyAfterReplyCase {
  const char* name;
  int reply;            // 0: the zero command's, 1: the erase's, 2: the first record's
  int records_queued;   // records handed to the port before the cancel
  std::string console;  // from "Zeroing" on
};
// Shows the case by its name in test names and failure messages.
void PrintTo(const KeyAfterReplyCase& c, std::ostream* out) { *out << c.name; }

// A data record as the loader gets it: length, address, type 0, the data, the checksum.
std::string hex_line_bytes(unsigned address, const std::vector<std::uint8_t>& data) {
  std::string bytes;
  bytes += static_cast<char>(data.size());
  bytes += static_cast<char>(address >> 8);
  bytes += static_cast<char>(address & 0xFF);
  bytes += '\0';
  unsigned sum = data.size() + (address >> 8) + (address & 0xFF);
  for (std::uint8_t byte : data) {
    bytes += static_cast<char>(byte);
    sum += byte;
  }
  bytes += static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
  return bytes;
}

class KeyAfterReplyTest : public testing::TestWithParam<KeyAfterReplyCase> {};

TEST_P(KeyAfterReplyTest, IsSeenBeforeTheNextCommandIsQueued) {
  const KeyAfterReplyCase& c = GetParam();
  std::vector<std::uint8_t> data(16, 0x11);
  const std::string file =
      hex_line(0x2000, 0, data) + "\r\n" + hex_line(0x2010, 0, data) + "\r\n" + kEnd;
  const std::string second_record("\x00\x10\x20\x10", 4);
  // In an undisturbed run: the command after the reply, and how many bytes had come by then.
  Rig reference;
  ASSERT_EQ(reference.run_with_file(file).exit_code, 0);
  const std::string sent = reference.sent_bytes();
  const std::size_t code = sent.rfind(RADPROG_BUILD_ACCESS_CODE);
  ASSERT_NE(code, std::string::npos);
  const std::size_t next[] = {code + 6, code + 7, sent.find(second_record, code)};
  const sim::Time next_queued = reference.platform().sent()[next[c.reply]].queued;
  std::size_t received = 0;
  for (const sim::LineByte& byte : reference.platform().received()) {
    if (byte.time <= next_queued) ++received;
  }

  Rig rig;
  rig.platform().press_key_on_byte_taken(received);
  ASSERT_EQ(rig.run_with_file(file).exit_code, 0);
  EXPECT_EQ(rig.platform().keystrokes_taken(), 1);
  // What the program queued after the access code: the commands up to the cancel, then "G9".
  std::string queued = rig.queued_bytes();
  queued = queued.substr(queued.rfind(RADPROG_BUILD_ACCESS_CODE) + 5);
  std::string expected("\x02", 1);
  if (c.reply >= 1) expected += '\x01';
  if (c.records_queued > 0) expected += std::string("\x00", 1) + hex_line_bytes(0x2000, data);
  EXPECT_EQ(queued, expected + "G9");
  EXPECT_EQ(after(rig.console(), "Zeroing"), c.console + kBeware + kClosing);
}

const KeyAfterReplyCase kKeyAfterReplyCases[] = {
    {"ZeroReply", 0, 0, "Zeroing flash part...\nErasing flash part...\nProgramming cancelled.\n"},
    {"EraseReply", 1, 0,
     "Zeroing flash part...\nErasing flash part...\nProgramming part...\nAddress :\n"
     "Programming cancelled.\n"},
    {"FirstRecordsReply", 2, 1,
     "Zeroing flash part...\nErasing flash part...\nProgramming part...\nAddress :\n\t2000\r"
     "Programming cancelled.\n"},
};

INSTANTIATE_TEST_SUITE_P(Loader, KeyAfterReplyTest, testing::ValuesIn(kKeyAfterReplyCases),
                         [](const testing::TestParamInfo<KeyAfterReplyCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace scenario
