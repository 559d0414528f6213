// The radio model driven directly: the running firmware's service commands and EEPROM, the
// Vpp watchdog into the loader, the access code, and the loader's zero, erase and record
// programming with their faults.
#include "sim/radio_model.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Given to every radio whose settings name no code of their own. The test of wrong codes changes
// only its last character.
const std::string kCode = "Q7pX3";

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One record as the host sends it: the program command, then length, address, type, data
// and checksum. `checksum_error` is added to the right checksum.
Bytes record(unsigned address, std::uint8_t type, const Bytes& data, int checksum_error = 0) {
  Bytes out;
  out.push_back(kLoaderProgram);
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.push_back(static_cast<std::uint8_t>(address >> 8));
  out.push_back(static_cast<std::uint8_t>(address));
  out.push_back(type);
  for (std::uint8_t b : data) out.push_back(b);
  unsigned sum = 0;
  // Starts at 1, because the program command in front is not part of the record and does not count
  // in its checksum.
  for (std::size_t i = 1; i < out.size(); ++i) sum += out[i];
  // The checksum brings the sum of the record's bytes to 0 modulo 256. For address 0x0100, type 0
  // and data 1, 2, 3 the sum is 3 + 1 + 0 + 0 + 6 = 0x0A, so the checksum is 0xF6. A sum of 0
  // gives 0x100, which the cast turns into 0. An error of 1 makes the example 0xF7.
  out.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF) + checksum_error));
  return out;
}

// Feeds bytes one byte time apart at 9600 bit/s and collects what the radio puts out.
class Driver {
 public:
  // The radio is built from what with_code returns, and with_code also fills radio_settings on the
  // way, so a test can read the times its radio really uses.
  explicit Driver(RadioSettings settings = {}) : radio(with_code(std::move(settings))) {
    radio.set_log([this](const std::string& line) { log.push_back(line); });
  }

  void send(const Bytes& data) {
    for (std::uint8_t b : data) {
      // The clock moves before the byte is handed over, so a byte arrives at the end of its own
      // time on the line and `t` is then the moment of arrival. Tests that aim at an exact moment
      // rely on this.
      t += byte_time(9600);
      radio.on_byte(b, t);
    }
  }
  void send(const std::string& text) { send(bytes(text)); }
  void brk() {
    radio.on_break(true, t);
    t += 25 * kTick;
    radio.on_break(false, t);
  }
  // Changes both lines at the present moment, without moving the clock. Vpp is on only while both
  // are false.
  void lines(bool rts, bool dtr) { radio.on_lines(rts, dtr, t); }
  void run_for(Time d) {
    t += d;
    radio.advance(t);
  }
  // Everything the radio has put out so far.
  Bytes take() {
    // Empties the radio's output, so each check sees only what came since the last call.
    Bytes out;
    std::uint8_t b;
    while (radio.pop_output(&b)) out.push_back(b);
    return out;
  }
  // Vpp on, the watchdog fires, the access code is accepted.
  void into_loader() {
    lines(false, false);
    run_for(radio_settings.watchdog_period);
    // An ASSERT in a helper leaves only the helper. The calling test goes on, and its later checks
    // then fail as well.
    ASSERT_EQ(radio.mode(), RadioMode::kLoaderLocked);
    send(kCode);
    // Compares the whole output, so nothing may be left over from the firmware. A ">" not yet
    // collected does no harm, since the reset into the loader drops it.
    ASSERT_EQ(take(), Bytes{kLoaderOk});
  }

  // Must be declared before `radio`. Members are built in the order of declaration, and with_code
  // assigns to this one while `radio` is being built.
  RadioSettings radio_settings;
  RadioModel radio;
  Time t = 0;
  std::vector<std::string> log;

 private:
  RadioSettings with_code(RadioSettings s) {
    // Fills in a code only where the test gave none, so a test can still choose its own.
    if (s.access_code.empty()) s.access_code = kCode;
    radio_settings = s;
    return s;
  }
};

// ---- Running firmware ----

TEST(RadioFirmware, WakeBehaviours) {
  struct Case {
    WakeBehaviour wake;
    Bytes answer_to_u;         // the first "U"
    bool answers_ge;           // then "GE"
    Bytes answer_after_break;  // to a "U" after a break
    RadioMode mode;            // in the end
  };
  const Bytes none;
  const Bytes prompt = {'>'};
  // kAnswersProbe is the odd one: it answers "GE" without ever sending a prompt, either before or
  // after a break. Only kNever ends the test still in the ordinary firmware mode.
  for (const Case& c :
       {Case{WakeBehaviour::kAnswersU, prompt, true, prompt, RadioMode::kProgramming},
        Case{WakeBehaviour::kAfterBreak, none, false, prompt, RadioMode::kProgramming},
        Case{WakeBehaviour::kAnswersProbe, none, true, none, RadioMode::kProgramming},
        Case{WakeBehaviour::kNever, none, false, none, RadioMode::kFirmware}}) {
    SCOPED_TRACE(static_cast<int>(c.wake));
    RadioSettings s;
    s.wake = c.wake;
    Driver d(s);
    d.send("U");
    EXPECT_EQ(d.take(), c.answer_to_u);
    d.send("GE");
    // The identification has five bytes: two identification bytes, the size code and the two
    // halves of the revision.
    EXPECT_EQ(d.take().size(), c.answers_ge ? 5u : 0u);
    d.brk();
    d.send("U");
    EXPECT_EQ(d.take(), c.answer_after_break);
    EXPECT_EQ(d.radio.mode(), c.mode);
    EXPECT_EQ(d.radio.breaks_seen(), 1);
  }
}

TEST(RadioFirmware, CommandsNeedProgrammingMode) {
  Driver d;
  d.send("GEGA");
  // A full second of quiet, so that a late answer would show too.
  d.run_for(kUnitsPerSecond);
  EXPECT_TRUE(d.take().empty());
  EXPECT_EQ(d.radio.mode(), RadioMode::kFirmware);
}

TEST(RadioFirmware, IdentificationReply) {
  RadioSettings s;
  s.id_byte1 = 0x11;
  s.id_byte2 = 0x22;
  s.size_code = 0x20;
  s.revision_high = 0x01;
  s.revision_low = 0x80;
  s.extra_id_bytes = 3;
  Driver d(s);
  d.send("UGE");
  Bytes out = d.take();
  // The prompt, the five bytes of the identification and the three extra ones. The next check
  // compares only the first six, because what the extra bytes hold is left open.
  ASSERT_EQ(out.size(), 1u + 5u + 3u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{'>', 0x11, 0x22, 0x20, 0x01, 0x80}));
}

TEST(RadioFirmware, ReadAllSendsTheWholeEeprom) {
  struct Case {
    std::uint8_t size_code;
    Bytes eeprom;
    int ga_stop_after;
    std::size_t size;
  };
  Bytes given(100);
  // The values fall from 255 to 156 without repeating, so a lost, doubled or shifted byte cannot
  // go unseen.
  for (std::size_t i = 0; i < given.size(); ++i) given[i] = static_cast<std::uint8_t>(255 - i);
  for (const Case& c :
       {Case{0x18, {}, -1, 6144}, Case{0x20, {}, -1, 7968}, Case{0x40, {}, -1, 6144},
        Case{0x18, given, -1, 100}, Case{0x18, {}, 10, 6144}}) {
    SCOPED_TRACE(c.size);
    RadioSettings s;
    s.size_code = c.size_code;
    s.eeprom = c.eeprom;
    s.ga_stop_after = c.ga_stop_after;
    Driver d(s);
    ASSERT_EQ(d.radio.eeprom().size(), c.size);
    if (!c.eeprom.empty()) {
      EXPECT_EQ(d.radio.eeprom(), c.eeprom);
    }
    d.send("UGA");
    Bytes out = d.take();
    ASSERT_FALSE(out.empty());
    out.erase(out.begin());  // the ">"
    // A limit of 0 or more is the number of bytes sent before the read stops, and -1 means no
    // limit. With 10, the first read gives 10 of 6144 bytes.
    std::size_t first = c.ga_stop_after >= 0 ? c.ga_stop_after : c.size;
    EXPECT_EQ(out, Bytes(d.radio.eeprom().begin(), d.radio.eeprom().begin() + first));
    d.send("GA");
    EXPECT_EQ(d.take(), d.radio.eeprom());  // only the first read stops short
  }
  // The generated pattern holds 8-bit values.
  Driver d;
  const Bytes& e = d.radio.eeprom();
  // Values of 0x80 and above are needed, because a pattern of 7-bit values would hide the loss of
  // the top bit on the way.
  EXPECT_TRUE(std::any_of(e.begin(), e.end(), [](std::uint8_t b) { return b >= 0x80; }));
  EXPECT_EQ(d.radio.original_eeprom(), e);
}

// A "GD" block write: G D 0x10 address-high address-low, then 16 bytes of `fill`.
Bytes block(unsigned address, std::uint8_t fill) {
  // Five bytes of header and 16 of data make 21. The buffer starts out full of `fill`, and the
  // header is then written over its front.
  Bytes out(21, fill);
  out[0] = 'G';
  out[1] = 'D';
  out[2] = 0x10;
  out[3] = static_cast<std::uint8_t>(address >> 8);
  out[4] = static_cast<std::uint8_t>(address);
  return out;
}

TEST(RadioFirmware, BlockWritesTakeTheirTimeAndAReadWaitsForThem) {
  RadioSettings s;
  s.block_write_time = kUnitsPerSecond / 10;  // far longer than a block on the line
  Driver d(s);
  d.send("U");
  d.take();
  d.send(block(0x0010, 0xAB));
  d.send(block(0x17F0, 0xCD));
  d.send("GA");
  // The second block and the read have already arrived, but all of that took less than the 0.1 s
  // of the first write. Commands are taken in while a write is still going on.
  EXPECT_EQ(d.radio.eeprom()[0x10], d.radio.original_eeprom()[0x10]);  // not yet written
  d.run_for(s.block_write_time);
  EXPECT_EQ(d.radio.eeprom()[0x10], 0xAB);
  // The second write starts when the first ends, not when its block arrives, so after a little
  // more than 0.1 s just one of the two is done.
  EXPECT_EQ(d.radio.blocks_written(), 1);
  EXPECT_TRUE(d.take().empty());  // the read waits for the second write
  d.run_for(s.block_write_time);
  EXPECT_EQ(d.radio.blocks_written(), 2);
  Bytes out = d.take();
  ASSERT_EQ(out.size(), 6144u);
  // 0x1F is the last byte of the block at 0x10 and 0x20 the first one after it, which must keep
  // its old value. 0x17FF is 6143, the last byte of the EEPROM, so a block may end exactly there.
  EXPECT_EQ(out[0x1F], 0xAB);
  EXPECT_EQ(out[0x20], d.radio.original_eeprom()[0x20]);
  EXPECT_EQ(out[0x17FF], 0xCD);
  EXPECT_EQ(d.radio.restores_started(), 0);  // no block at address 0
  EXPECT_EQ(d.radio.next_event(), kNever);
}

TEST(RadioFirmware, FailedRestoresWriteNothing) {
  RadioSettings s;
  s.failed_restores = 1;
  Driver d(s);
  d.send("U");
  // The first pass is the restore that fails, the second the one that works. The block at address
  // 0 is what marks the start of a new restore.
  for (int restore = 0; restore < 2; ++restore) {
    d.send(block(0x0000, 0x11));
    d.send(block(0x0010, 0x22));
    d.run_for(kUnitsPerSecond);
    if (restore == 0) {
      EXPECT_EQ(d.radio.eeprom(), d.radio.original_eeprom());
    }
  }
  EXPECT_EQ(d.radio.restores_started(), 2);
  // Four blocks were sent, but the two of the failed restore do not count as written.
  EXPECT_EQ(d.radio.blocks_written(), 2);
  EXPECT_EQ(d.radio.eeprom()[0x00], 0x11);
  EXPECT_EQ(d.radio.eeprom()[0x1F], 0x22);
}

TEST(RadioFirmware, ShutdownLeavesProgrammingMode) {
  Driver d;
  d.send("UG9GE");
  // Only the prompt comes out: G9 has ended the programming mode, so the "GE" behind it goes
  // unanswered.
  EXPECT_EQ(d.take(), Bytes{'>'});
  EXPECT_EQ(d.radio.shutdown_commands(), 1);
  EXPECT_EQ(d.radio.mode(), RadioMode::kFirmware);
  // The shutdown is not final. A new "U" wakes the radio again, and the prompt and the five bytes
  // of the identification follow.
  d.send("UGE");
  EXPECT_EQ(d.take().size(), 6u);
}

TEST(RadioFirmware, ABreakResetsTheCommandParser) {
  Driver d;
  d.send("U");
  d.take();
  d.send("G");
  d.brk();
  // Had the break not cleared the "G" from before, this "E" would complete a "GE" and bring an
  // answer.
  d.send("E");
  EXPECT_TRUE(d.take().empty());
  d.send(Bytes{'G', 'D', 0x10, 0x00});  // a block cut short
  d.brk();
  // Without a reset the parser would take these two letters as the rest of the address and the
  // first data of the cut-off block.
  d.send("GE");
  EXPECT_EQ(d.take().size(), 5u);
  d.run_for(kUnitsPerSecond);
  EXPECT_EQ(d.radio.blocks_written(), 0);
}

// ---- Vpp, watchdog and loader ----

TEST(RadioLoader, VppHeldForTheWatchdogPeriodResetsIntoTheLoader) {
  Driver d;
  d.send("U");
  // With one line still true Vpp stays off; it takes both at false.
  d.lines(true, false);
  EXPECT_FALSE(d.radio.vpp_on());
  d.lines(false, false);
  EXPECT_TRUE(d.radio.vpp_on());
  EXPECT_EQ(d.radio.next_event(), d.t + d.radio_settings.watchdog_period);
  // Stops one unit short of the period and then adds that unit, which pins the reset to the exact
  // moment.
  d.run_for(d.radio_settings.watchdog_period - 1);
  EXPECT_EQ(d.radio.mode(), RadioMode::kProgramming);
  d.run_for(1);
  EXPECT_EQ(d.radio.mode(), RadioMode::kLoaderLocked);
  d.send("UGE");  // the firmware is gone, and its unsent ">" with it
  EXPECT_TRUE(d.take().empty());

  d.lines(true, false);  // Vpp off: back in the firmware, asleep
  EXPECT_EQ(d.radio.mode(), RadioMode::kFirmware);
  d.send("GE");
  EXPECT_TRUE(d.take().empty());
}

TEST(RadioLoader, AfterTheFlashingTheFirmwareRestartsOrNeverWakes) {
  struct Case {
    bool wakes_after_flashing;
    Bytes during_restart;  // the answer to "U" just before the restart time is over
    Bytes after_restart;   // and just after it
  };
  const Bytes none;
  for (const Case& c : {Case{true, none, Bytes{'>'}}, Case{false, none, none}}) {
    SCOPED_TRACE(c.wakes_after_flashing);
    RadioSettings s;
    s.wakes_after_flashing = c.wakes_after_flashing;
    Driver d(s);
    d.into_loader();
    d.lines(true, true);  // Vpp off: the loader resets into the firmware
    Time restart = d.radio_settings.firmware_restart_time;
    // With a restart time of 0 there would be no moment at which the radio is still restarting,
    // and the first check would have nothing to test.
    EXPECT_GT(restart, 0);
    // send moves the clock one byte time before it hands over the byte. From two byte times before
    // the end, the first "U" lands one byte time early and the second exactly at the end, where
    // the radio must answer already.
    d.t += restart - 2 * byte_time(9600);
    d.send("U");  // lands one byte time before the restart is over
    EXPECT_EQ(d.take(), c.during_restart);
    d.send("U");
    EXPECT_EQ(d.take(), c.after_restart);
  }
}

TEST(RadioFirmware, AnotherAnswerToUAndReadsThatDiffer) {
  RadioSettings s;
  s.wake_reply = 'x';
  s.differing_reads = 2;
  Driver d(s);
  d.send("U");
  EXPECT_EQ(d.take(), Bytes{'x'});
  EXPECT_EQ(d.radio.mode(), RadioMode::kProgramming);  // the probe then finds it awake
  std::vector<Bytes> reads;
  for (int i = 0; i < 3; ++i) {
    d.send("GA");
    // Brings the model up to the present without moving the clock.
    d.run_for(0);
    reads.push_back(d.take());
  }
  const Bytes& eeprom = d.radio.eeprom();
  EXPECT_NE(reads[0], eeprom);
  EXPECT_NE(reads[1], eeprom);
  // The two bad reads differ from each other as well, so comparing two reads cannot mistake them
  // for a good pair. The third read is true.
  EXPECT_NE(reads[0], reads[1]);
  EXPECT_EQ(reads[2], eeprom);
}

TEST(RadioLoader, VppOffBeforeTheWatchdogKeepsTheFirmware) {
  Driver d;
  d.send("U");
  d.lines(false, false);
  d.run_for(d.radio_settings.watchdog_period / 2);
  d.lines(true, true);
  // Waits another whole period with Vpp off. A watchdog that was only paused at half its time
  // would fire in here.
  d.run_for(d.radio_settings.watchdog_period);
  EXPECT_EQ(d.radio.mode(), RadioMode::kProgramming);
  EXPECT_EQ(d.radio.next_event(), kNever);
}

TEST(RadioLoader, AccessCodeReplies) {
  struct Case {
    int wrong_replies;
    std::uint8_t wrong_byte;
    bool never_wakes;
    Bytes replies;  // to three sends of the code
    RadioMode mode;
  };
  // A wrong reply uses up one send even though the code was right. With 2 wrong replies the third
  // send opens the loader; with 3 all the sends are used up and it stays locked.
  for (const Case& c :
       {Case{0, kLoaderFail, false, {kLoaderOk}, RadioMode::kLoader},
        Case{
            2, kLoaderResend, false, {kLoaderResend, kLoaderResend, kLoaderOk}, RadioMode::kLoader},
        Case{3, 0x7E, false, {0x7E, 0x7E, 0x7E}, RadioMode::kLoaderLocked},
        Case{0, kLoaderFail, true, {}, RadioMode::kLoaderLocked}}) {
    SCOPED_TRACE(c.wrong_replies);
    RadioSettings s;
    s.wrong_access_replies = c.wrong_replies;
    s.wrong_access_byte = c.wrong_byte;
    s.loader_never_wakes = c.never_wakes;
    Driver d(s);
    d.lines(false, false);
    d.run_for(s.watchdog_period);
    d.send("Q7pX4");  // wrong
    // A wrong code gets no reply at all, and it does not use up one of the replies set for the
    // right code.
    EXPECT_TRUE(d.take().empty());
    Bytes replies;
    // Stops as soon as the loader opens, because further bytes would then be taken as loader
    // commands.
    for (int i = 0; i < 3 && d.radio.mode() == RadioMode::kLoaderLocked; ++i) {
      // The two letters in front show that the code is found in the middle of other bytes.
      d.send("xx" + kCode);
      Bytes r = d.take();
      replies.insert(replies.end(), r.begin(), r.end());
    }
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(d.radio.mode(), c.mode);
  }
}

TEST(RadioLoader, ZeroAndEraseReplyWhenDoneAndQueueWhatFollows) {
  RadioSettings s;
  s.zero_time = 3 * kTick;
  s.erase_time = 10 * kTick;
  Driver d(s);
  d.into_loader();
  d.send(Bytes{kLoaderZero});
  // The zeroing starts when its command arrives, which is the present moment because send has
  // already moved the clock.
  Time start = d.t;
  d.send(Bytes{kLoaderErase});  // arrives while the loader zeroes
  // Sending the erase command took one byte time, so the rest of the wait is counted from `start`.
  // It ends one unit before the zeroing is done.
  d.run_for(start + s.zero_time - 1 - d.t);
  EXPECT_TRUE(d.take().empty());
  d.run_for(1);
  EXPECT_EQ(d.take(), Bytes{kLoaderOk});
  EXPECT_EQ(d.radio.flash()[0], 0x00);
  // The erase waits its turn and has its full time from the end of the zeroing, not from the
  // arrival of its command.
  EXPECT_EQ(d.radio.next_event(), start + s.zero_time + s.erase_time);
  d.run_for(s.erase_time);
  EXPECT_EQ(d.take(), Bytes{kLoaderOk});
  EXPECT_TRUE(std::all_of(d.radio.flash().begin(), d.radio.flash().end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(d.radio.zero_commands(), 1);
  EXPECT_EQ(d.radio.erase_commands(), 1);
}

TEST(RadioLoader, ZeroAndEraseFaultReplies) {
  RadioSettings s;
  s.zero_reply = kLoaderFail;
  s.erase_reply = 0x33;
  Driver d(s);
  d.into_loader();
  d.send(Bytes{kLoaderZero, kLoaderErase});
  d.run_for(s.zero_time + s.erase_time);
  // A failed zero does not stop the erase queued behind it, and each reply byte comes out exactly
  // as it was set.
  EXPECT_EQ(d.take(), (Bytes{kLoaderFail, 0x33}));
}

TEST(RadioLoader, RecordsAreProgrammedIntoTheFlashImage) {
  RadioSettings s;
  s.program_time = kTick;
  Driver d(s);
  d.into_loader();
  d.send(Bytes{kLoaderZero, kLoaderErase});
  d.run_for(s.zero_time + s.erase_time);
  d.take();

  struct Step {
    Bytes send;
    std::uint8_t reply;
  };
  Bytes wrap(16);
  for (std::size_t i = 0; i < wrap.size(); ++i) wrap[i] = static_cast<std::uint8_t>(0x80 + i);
  // Covers an ordinary record, one that runs past the top of the flash, one of type 0x04, and one
  // with a wrong checksum followed by its correction. The type 0x04 record is accepted but leaves
  // the flash alone: the bytes at 0 and 1 still hold the wrapped data afterwards.
  for (const Step& step : {Step{record(0x0100, 0x00, {1, 2, 3}), kLoaderOk},
                           Step{record(0xFFF8, 0x00, wrap), kLoaderOk},
                           Step{record(0x0000, 0x04, {0x00, 0x00}), kLoaderOk},
                           Step{record(0x0200, 0x00, {9}, 1), kLoaderResend},
                           Step{record(0x0200, 0x00, {9}), kLoaderOk}}) {
    d.send(step.send);
    EXPECT_TRUE(d.take().empty());  // programming takes its time
    d.run_for(s.program_time);
    EXPECT_EQ(d.take(), Bytes{step.reply});
  }
  const auto& flash = d.radio.flash();
  EXPECT_EQ(Bytes(flash.begin() + 0x100, flash.begin() + 0x104), (Bytes{1, 2, 3, 0xFF}));
  // The record at 0xFFF8 has 16 bytes. Eight fill 0xFFF8 to 0xFFFF and the other eight go on at
  // 0x0000, so addresses wrap at 64 KB.
  EXPECT_EQ(Bytes(flash.end() - 8, flash.end()), Bytes(wrap.begin(), wrap.begin() + 8));
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 8), Bytes(wrap.begin() + 8, wrap.end()));
  EXPECT_EQ(flash[0x200], 9);
  // The record with the wrong checksum counts as sent but not as programmed.
  EXPECT_EQ(d.radio.records_programmed(), 4);
  EXPECT_EQ(d.radio.record_sends(), 5);
}

TEST(RadioLoader, ResendAndFailFaultsCountAcceptedRecords) {
  RadioSettings s;
  s.resend_record = 1;
  s.resend_count = 2;
  s.fail_record = 2;
  Driver d(s);
  d.into_loader();
  Bytes replies;
  // The faults count accepted records from 0. Address 0x00 is record 0 and passes, 0x10 is record
  // 1 and passes on the third send after two resends, and 0x20 is record 2, which fails however
  // often it is sent.
  for (unsigned address : {0x00u, 0x10u, 0x10u, 0x10u, 0x20u, 0x20u}) {
    d.send(record(address, 0x00, {0x55}));
    Bytes r = d.take();
    replies.insert(replies.end(), r.begin(), r.end());
  }
  EXPECT_EQ(replies,
            (Bytes{kLoaderOk, kLoaderResend, kLoaderResend, kLoaderOk, kLoaderFail, kLoaderFail}));
  EXPECT_EQ(d.radio.records_programmed(), 2);
  EXPECT_EQ(d.radio.record_sends(), 6);
  // A record that failed has left nothing in the flash.
  EXPECT_EQ(d.radio.flash()[0x20], 0xFF);
}

TEST(RadioLoader, TheFirstProgrammedRecordCorruptsTheEeprom) {
  RadioSettings s;
  s.corrupt_bytes_during_flash = 10;
  Driver d(s);
  d.into_loader();
  // The wrong checksum shows that it takes an accepted record, not just any record, to do the
  // damage.
  d.send(record(0x0000, 0x00, {1}, 1));  // refused: nothing happens yet
  EXPECT_EQ(d.radio.eeprom(), d.radio.original_eeprom());
  d.send(record(0x0000, 0x00, {1}));
  d.send(record(0x0010, 0x00, {2}));
  int changed = 0;
  for (std::size_t i = 0; i < d.radio.eeprom().size(); ++i) {
    if (d.radio.eeprom()[i] == d.radio.original_eeprom()[i]) continue;
    ++changed;
    // Damaged bytes are flipped with 0x5A, so 0x11 would become 0x4B. No damaged byte can keep its
    // old value by chance, and the count is exact.
    EXPECT_EQ(d.radio.eeprom()[i] ^ d.radio.original_eeprom()[i], 0x5A);
  }
  // Two records were programmed, yet only 10 bytes changed. Doing the damage again would give 20,
  // or 0 if it flipped the same bytes back.
  EXPECT_EQ(changed, 10);
}

TEST(RadioLoader, WithoutModemLinesTheAccessCodeAndAUSwitchPrograms) {
  RadioSettings s;
  s.vpp_from_access_code = true;
  // With no time for the erase and the zeroing, the replies come as the bytes arrive and the test
  // never has to move the clock on.
  s.erase_time = 0;
  s.zero_time = 0;
  Driver d(s);
  d.send("UGE");
  d.take();
  d.send(kCode);
  EXPECT_EQ(d.take(), Bytes{kLoaderOk});
  EXPECT_EQ(d.radio.mode(), RadioMode::kLoader);
  // A "U" brings the firmware back only after a record has been programmed, so a stray one before
  // that cannot end the loader.
  d.send("U");  // nothing programmed yet: the loader ignores it
  EXPECT_EQ(d.radio.mode(), RadioMode::kLoader);
  d.send(Bytes{kLoaderZero, kLoaderErase});
  d.send(record(0x0000, 0x00, {'U', 'U'}));  // a "U" inside a record is data
  EXPECT_EQ(d.take(), (Bytes{kLoaderOk, kLoaderOk, kLoaderOk}));
  EXPECT_EQ(d.radio.flash()[1], 'U');
  d.send("UGE");
  EXPECT_EQ(d.take().size(), 6u);  // ">" and the identification
  EXPECT_EQ(d.radio.mode(), RadioMode::kProgramming);
}

TEST(RadioLoader, TheLogNeverShowsTheAccessCode) {
  Driver d;
  d.send("U");
  d.into_loader();
  d.send(Bytes{kLoaderZero, kLoaderErase});
  // Long enough for the zeroing and the erase to end, so that the record is not sent while the
  // loader is busy.
  d.run_for(10 * kUnitsPerSecond);
  d.send(record(0x0100, 0x00, {1, 2, 3}));
  d.lines(true, true);
  ASSERT_FALSE(d.log.empty());
  // Looks for the code anywhere in a line, not just as a whole line.
  for (const std::string& line : d.log) EXPECT_EQ(line.find(kCode), std::string::npos) << line;
  for (const char* expected :
       {"firmware: U -> >", "vpp on", "watchdog: reset into loader", "loader: access code accepted",
        "loader: zero", "loader: record 0 at 0100 ok"}) {
    // Compares whole lines, so the wording of these log lines is fixed by the test.
    EXPECT_NE(std::find(d.log.begin(), d.log.end(), expected), d.log.end()) << expected;
  }
}

}  // namespace
}  // namespace sim
