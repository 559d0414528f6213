// The whole run around the personality: backed up and verified before the flashing,
// compared after it, restored until a comparison matches; and the ways each phase ends.
#include <gtest/gtest.h>

#include "build_config.h"
#include "tests/scenario/rig.h"

namespace scenario {
namespace {

const std::string kFile = hex_file_text(3);
const std::string& kClosing = test_support::kClosingCom1;
using test_support::comparing;
using test_support::kAwake;
using test_support::kBeware;
using test_support::reprogramming;
using test_support::saving;

// The console of the flashing itself, for a file of `records` 16-byte records from 0100.
std::string flashing(int records) {
  std::string out =
      "Switching power with rts and dtr\nWaiting out a couple of watchdog intervals." +
      std::string(12, '.') + "\r" + std::string(78, ' ') + "\r" + std::string(80, ' ') + "\r" +
      "Zeroing flash part...\nErasing flash part...\nProgramming part...\nAddress :\n";
  char line[16];
  for (int r = 0; r < records; ++r) {
    std::snprintf(line, sizeof line, "\t%04X\r", 0x100 + 16 * r);
    out += line;
  }
  return out + "\n\nRadio programmed.\nTurning off power with rts and dtr\n";
}

TEST(SafeguardTest, HappyPathConsoleByteForByte) {
  Rig rig;
  sim::RunResult result = rig.run_with_file(kFile);
  std::string expected =
      "\nGeneral Purpose 80C52 Flash Programmer Driver v1.3\n\n"
      "       Press any key to abort flashing !!\n\n"
      "The com ports are running out of the serial libraries\nOpening port COM1...\n" +
      kAwake + "The current flash software revision is 129A\nPersonality size is 6k\n" +
      saving(6144) + comparing(6144) + "Current personality information has been saved\n" +
      flashing(3) + kAwake + comparing(6144) + "The eeprom was not corrupted\n" + kClosing;
  EXPECT_EQ(rig.console(), expected);
  EXPECT_EQ(result.exit_code, 0);
  std::vector<std::uint8_t> flash(rig.radio().flash().begin(), rig.radio().flash().end());
  EXPECT_EQ(flash, flash_image_of(kFile));
  EXPECT_EQ(rig.radio().eeprom(), rig.radio().original_eeprom());
  // Read twice before the flashing, once after; never written.
  EXPECT_EQ(rig.count_sent("GA"), 3);
  EXPECT_EQ(rig.radio().blocks_written(), 0);
  // After the flashing the firmware has restarted by the time of the check: its first "U"
  // wakes it, with no probe and no break.
  sim::Time vpp_on = -1, vpp_off = -1;
  for (const sim::SignalChange& change : rig.platform().signals()) {
    if (change.signal != sim::Signal::kDtr) continue;
    if (!change.level && vpp_on < 0) vpp_on = change.time;
    if (change.level && vpp_on >= 0 && vpp_off < 0) vpp_off = change.time;
  }
  ASSERT_GE(vpp_off, 0);
  std::string after_flashing;
  for (const sim::LineByte& byte : rig.platform().sent()) {
    if (byte.queued >= vpp_off) after_flashing += static_cast<char>(byte.byte);
  }
  EXPECT_EQ(after_flashing, "UGAG9");
}

TEST(SafeguardTest, EepromCorruptedByTheFlashingIsRestored) {
  sim::RadioSettings settings = sound_radio();
  settings.corrupt_bytes_during_flash = 10;
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_EQ(after(rig.console(), "Turning off"),
            "Turning off power with rts and dtr\n" + kAwake + comparing(6144) + kAwake +
                comparing(6144) + "The eeprom was corrupted\n" + reprogramming(6144) +
                comparing(6144) + "The eeprom has been restored\n" + kClosing);
  EXPECT_NE(rig.radio().original_eeprom(), std::vector<std::uint8_t>(6144, 0));
  EXPECT_EQ(rig.radio().eeprom(), rig.radio().original_eeprom());
  EXPECT_EQ(rig.radio().restores_started(), 1);
}

TEST(SafeguardTest, EightKilobytePersonalityIsRestoredWhole) {
  sim::RadioSettings settings = sound_radio();
  settings.size_code = 0x20;
  settings.corrupt_bytes_during_flash = 3;
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_NE(rig.console().find("The eeprom has been restored\n"), std::string::npos);
  EXPECT_EQ(rig.radio().eeprom().size(), 7968u);
  EXPECT_EQ(rig.radio().eeprom(), rig.radio().original_eeprom());
}

TEST(SafeguardTest, FirstCheckMismatchingAndSecondMatchingNeedsNoRestore) {
  // A keystroke during the pause after the flashing ends the first check's comparison.
  sim::Time vpp_off = 0;
  {
    Rig reference;
    reference.run_with_file(kFile);
    int rts_on = 0;
    for (const sim::SignalChange& change : reference.platform().signals()) {
      if (change.signal == sim::Signal::kRts && change.level && ++rts_on == 2)
        vpp_off = change.time;
    }
    ASSERT_GT(vpp_off, 0);
  }
  Rig rig;
  rig.platform().press_key_at(vpp_off + 2 * sim::kUnitsPerSecond);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  std::string checks = after(rig.console(), "Turning off");
  EXPECT_EQ(occurrences(checks, "Comparing current personality   "), 2);
  std::string tail = comparing(6144) + "The eeprom was not corrupted\n" + kClosing;
  EXPECT_EQ(checks.substr(checks.size() - tail.size()), tail);
  EXPECT_EQ(rig.radio().restores_started(), 0);
  EXPECT_EQ(rig.platform().keystrokes_taken(), 1);
}

TEST(SafeguardTest, TenFailedRestoresEndWithExitCodeZero) {
  sim::RadioSettings settings = sound_radio();
  settings.corrupt_bytes_during_flash = 5;
  settings.failed_restores = 10;
  Rig rig(settings);
  sim::RunResult result = rig.run_with_file(kFile);
  EXPECT_EQ(result.exit_code, 0);
  std::string failure = "The eeprom write has failed.\nThe eeprom is still corrupted\n";
  EXPECT_EQ(occurrences(rig.console(), failure), 10);
  EXPECT_EQ(occurrences(rig.console(), "The eeprom write has failed.\n"), 10);
  EXPECT_EQ(after(rig.console(), "The eeprom was corrupted\n").size(),
            std::string("The eeprom was corrupted\n").size() +
                10 * (reprogramming(6144) + comparing(6144) + failure).size() + kClosing.size());
  EXPECT_EQ(rig.radio().restores_started(), 10);
  EXPECT_NE(rig.radio().eeprom(), rig.radio().original_eeprom());
}

TEST(SafeguardTest, KeystrokeDuringTheFirstWakeUpSkipsTheBackupButNotTheFlashing) {
  sim::RadioSettings settings = sound_radio();
  settings.wake = sim::WakeBehaviour::kNever;
  Rig rig(settings);
  rig.platform().press_key_at(sim::kUnitsPerSecond);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  EXPECT_EQ(after(rig.console(), "\r"),
            "\rCan not wake up radio to get personality.  Please cycle the radio's power."
            "\nCould not download personality\n" +
                flashing(3) + kBeware + kClosing);
  // One wake-up cycle ("U", probe, break, "U") and no second download before the flashing.
  std::string before_flashing =
      rig.sent_bytes().substr(0, rig.sent_bytes().find(RADPROG_BUILD_ACCESS_CODE));
  EXPECT_EQ(before_flashing, "UGEU");
  EXPECT_EQ(rig.radio().records_programmed(), 3);
  // No pause and no comparison after the flashing.
  const auto& signals = rig.platform().signals();
  EXPECT_EQ(signals[signals.size() - 1].tick - signals[signals.size() - 3].tick, 0);
}

TEST(SafeguardTest, FirstDownloadAbandonedSecondCompleteIsVerified) {
  sim::RadioSettings settings = sound_radio();
  settings.ga_stop_after = 100;  // the first download stalls; a key abandons it
  Rig rig(settings);
  rig.platform().press_key_at(5 * sim::kUnitsPerSecond);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  std::string backup = rig.console().substr(0, rig.console().find("Switching power"));
  EXPECT_EQ(occurrences(backup, kAwake), 2);
  EXPECT_EQ(occurrences(backup, "Saving current personality   "), 2);
  std::string verified = comparing(6144) + "Current personality information has been saved\n";
  EXPECT_EQ(backup.substr(backup.size() - verified.size()), verified);
  EXPECT_NE(rig.console().find("The eeprom was not corrupted\n"), std::string::npos);
}

TEST(SafeguardTest, BothDownloadsAbandonedAreVerifiedOnceTheRadioHasStoppedSending) {
  // The second download is abandoned while the radio still sends it. The comparison that
  // follows waits for the line to go quiet first, differs (the image is partial), and the
  // download after it is whole: the radio's leftover bytes never read as a reply.
  sim::RadioSettings settings = sound_radio();
  settings.ga_stop_after = 100;
  Rig rig(settings);
  rig.platform().press_key_at(5 * sim::kUnitsPerSecond);
  rig.platform().press_key_at(8 * sim::kUnitsPerSecond);  // inside the second download
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  std::string backup = rig.console().substr(0, rig.console().find("Switching power"));
  EXPECT_EQ(rig.platform().keystrokes_taken(), 2);
  EXPECT_EQ(occurrences(backup, "Saving current personality   "), 3) << backup;
  EXPECT_EQ(occurrences(backup, "The current flash software revision is 129A\n"), 3) << backup;
  std::string verified = comparing(6144) + "Current personality information has been saved\n";
  EXPECT_EQ(backup.substr(backup.size() - verified.size()), verified);
  EXPECT_NE(rig.console().find("The eeprom was not corrupted\n"), std::string::npos);
}

TEST(SafeguardTest, DownloadCutShortMidStreamIsNotReadAsTheNextIdentification) {
  sim::Time first_ga = time_of_first_send(sound_radio(), kFile, "GA");
  Rig rig;
  rig.platform().press_key_at(first_ga + sim::kUnitsPerSecond);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  std::string backup = rig.console().substr(0, rig.console().find("Switching power"));
  EXPECT_EQ(occurrences(backup,
                        "The current flash software revision is 129A\n"
                        "Personality size is 6k\n"),
            2)
      << backup;
  EXPECT_EQ(backup.find("Unknown personality size"), std::string::npos);
  EXPECT_NE(backup.find("Current personality information has been saved\n"), std::string::npos);
  // Nothing of the first answer is left on the line when the second wake-up's "U" goes out:
  // the next byte to come is its ">".
  std::string sent = rig.sent_bytes();
  std::size_t second_u = sent.find('U', sent.find("GA") + 2);
  ASSERT_NE(second_u, std::string::npos);
  sim::Time u_time = rig.platform().sent()[second_u].time;
  std::size_t streamed = 0;
  for (const sim::LineByte& byte : rig.platform().received()) {
    if (byte.time < u_time) ++streamed;
    if (byte.time > u_time) {
      EXPECT_EQ(byte.byte, '>');
      break;
    }
  }
  EXPECT_EQ(streamed, 1u + 5u + 6144u) << "the whole first answer came before the \"U\"";
}

TEST(SafeguardTest, FiveVerificationsThatAllDifferAreNoBackup) {
  // Every read before the flashing differs from the one before it in a byte: the download,
  // then five comparisons, each followed by a download, and no backup.
  sim::RadioSettings settings = sound_radio();
  settings.differing_reads = 11;
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  std::string sent = rig.sent_bytes();
  EXPECT_EQ(occurrences(sent.substr(0, sent.find(RADPROG_BUILD_ACCESS_CODE)), "GA"), 11);
  std::string backup = rig.console().substr(0, rig.console().find("Switching power"));
  EXPECT_EQ(occurrences(backup, "Comparing current personality   "), 5);
  const std::string last = comparing(6144) +
                           "The current flash software revision is 129A\n"
                           "Personality size is 6k\n" +
                           saving(6144) + "Could not download personality\n";
  ASSERT_GE(backup.size(), last.size());
  EXPECT_EQ(backup.substr(backup.size() - last.size()), last);
  EXPECT_EQ(after(rig.console(), "Turning off"),
            "Turning off power with rts and dtr\n" + kBeware + kClosing);
}

TEST(SafeguardTest, RadioThatStopsWakingAfterTheFlashingIsNeverTakenAsRestored) {
  // Each check's wake-up repeats its message until a keystroke, which makes the check a
  // mismatch; the restore then sends blind, and a keystroke while it sends ends the run.
  sim::RadioSettings settings = sound_radio();
  settings.wakes_after_flashing = false;
  Rig reference(settings);
  reference.platform().set_time_limit(10 * 60 * sim::kUnitsPerSecond);
  reference.run_with_file(kFile);
  const auto& signals = reference.platform().signals();
  sim::Time vpp_off = 0;
  bool vpp_on = false;
  for (const sim::SignalChange& change : signals) {
    if (change.signal != sim::Signal::kDtr) continue;
    if (!change.level) vpp_on = true;
    if (change.level && vpp_on && vpp_off == 0) vpp_off = change.time;
  }
  ASSERT_GT(vpp_off, 0);
  // A failed wake-up cycle ends 187 ticks in with its key test; the checks start 90 ticks
  // after Vpp off.
  sim::Time checks = vpp_off + 90 * sim::kTick;
  Rig rig(settings);
  rig.platform().press_key_at(checks + 100 * sim::kTick);
  rig.platform().press_key_at(checks + 300 * sim::kTick);
  rig.platform().press_key_at(checks + 420 * sim::kTick);  // while the restore sends
  sim::RunResult result = rig.run_with_file(kFile);
  EXPECT_EQ(result.exit_code, 1);
  const std::string expected = "Turning off power with rts and dtr\n" + test_support::kCannotWake +
                               test_support::kCannotWake + "The eeprom was corrupted\n" +
                               "Reprogramming current personality   ";
  EXPECT_EQ(after(rig.console(), "Turning off").substr(0, expected.size()), expected);
  EXPECT_TRUE(test_support::ended_inside_restore(rig.console()));
  EXPECT_EQ(rig.platform().keystrokes_taken(), 3);
  EXPECT_EQ(rig.radio().blocks_written(), 0);
  EXPECT_TRUE(rig.platform().rts() && rig.platform().dtr());
}

TEST(SafeguardTest, UnknownSizeCodeIsNoBackup) {
  sim::RadioSettings settings = sound_radio();
  settings.size_code = 0x40;
  Rig rig(settings);
  ASSERT_EQ(rig.run_with_file(kFile).exit_code, 0);
  std::string unknown =
      "The current flash software revision is 129A\nUnknown personality size code 40\n";
  EXPECT_EQ(after(rig.console(), "The current"), unknown + kAwake + unknown +
                                                     "Could not download personality\n" +
                                                     flashing(3) + kBeware + kClosing);
  EXPECT_EQ(rig.count_sent("GA"), 0);
}

TEST(SafeguardTest, KeystrokeDuringARestoreEndsAtOnceWithExitCodeOne) {
  sim::RadioSettings settings = sound_radio();
  settings.corrupt_bytes_during_flash = 10;
  sim::Time restore_start = time_of_first_send(settings, kFile, std::string("GD\x10\x00\x00", 5));
  ASSERT_GT(restore_start, 0);
  Rig rig(settings);
  rig.platform().press_key_at(restore_start + sim::kUnitsPerSecond);
  sim::RunResult result = rig.run_with_file(kFile);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(rig.console().find(kClosing), std::string::npos);
  EXPECT_EQ(after(rig.console(), "Reprogramming").find('\r'), std::string::npos)
      << "the progress line stays as it was";
  // Blocks already sent stay sent, the last one whole (the exit-time close lets it leave);
  // no "G9" follows it.
  std::string sent = rig.sent_bytes();
  std::size_t last_block = sent.rfind(std::string("GD\x10", 3));
  ASSERT_NE(last_block, std::string::npos);
  EXPECT_EQ(sent.size() - last_block, 21u);
  rig.platform().advance_to(rig.platform().now() + sim::kUnitsPerSecond);  // the radio writes it
  EXPECT_EQ(rig.radio().blocks_written(), occurrences(sent, std::string("GD\x10", 3)));
  EXPECT_LT(rig.radio().blocks_written(), 384);
  // The exit-time close released the port, with Vpp off.
  EXPECT_FALSE(rig.platform().port_open());
  EXPECT_TRUE(rig.platform().rts());
  EXPECT_TRUE(rig.platform().dtr());
}

}  // namespace
}  // namespace scenario
