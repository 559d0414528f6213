// The radio model: the running firmware's command parser over an EEPROM, the Vpp watchdog,
// and the loader that writes a 64 KiB flash image. Work that takes time (EEPROM blocks, the
// loader's zero, erase and record programming) is scheduled and done in advance().
#include "sim/radio_model.h"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace sim {

namespace {

// Plays the radio's end of the line as a state machine over four modes, two of the running
// firmware and two of the loader. A host event first passes through advance(), so that work due by
// then is finished before the event is judged. A byte then goes to the firmware's parser, the
// locked loader's access-code check or the open loader's queue, as the mode says. Replies gather
// in one output queue, which the caller drains byte by byte. Time comes only from the caller, and
// next_event() gives the earliest of the watchdog, EEPROM job and loader work deadlines.
std::string hex16(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}

// The mask holds the text to two digits, so "0x5A" and its terminator take 5 of the 8 bytes.
std::string hex8(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

}  // namespace

// A deadline that is not running holds kNever: job_done_at while jobs is empty, work_done_at while
// work is kNone. Resets go through clear_running_state(), which leaves the EEPROM, the flash
// image, the counters and the remaining fault counts alone.
struct RadioModel::Impl {
  RadioSettings settings;
  std::function<void(const std::string&)> log;

  RadioMode mode = RadioMode::kFirmware;
  bool rts = true;  // until the host says otherwise the lines hold Vpp off
  bool dtr = true;
  // Follows from the two levels above (on when both are off). It is stored so that on_lines() can
  // tell a real change from a repeated level.
  bool vpp = false;
  Time watchdog_at = kNever;  // when the watchdog resets the firmware into the loader
  bool break_seen = false;    // since the last reset

  // The running firmware's command parser.
  enum class Parse { kIdle, kG, kGdCount, kGdAddressHigh, kGdAddressLow, kGdData };
  Parse parse = Parse::kIdle;
  // Comes from a single byte, so a block carries 0 to 255 data bytes.
  std::size_t gd_count = 0;
  unsigned gd_address = 0;
  std::vector<std::uint8_t> gd_data;
  bool restore_failing = false;  // the restore in progress writes nothing
  // Counts "GA" answers across resets, so the faults tied to the first answers do not come back
  // after a flashing.
  int ga_count = 0;
  bool first_id_answered = false;

  // The firmware's EEPROM work, done one job after the other.
  struct Job {
    bool read;  // "GA": send the EEPROM; else a block write
    unsigned address;
    std::vector<std::uint8_t> data;
    bool dropped;  // a block of a failing restore
    // Keeps a queued job from being reckoned as started before its command came in.
    Time arrived;
  };
  std::deque<Job> jobs;
  Time job_done_at = kNever;  // when the job at the front is done

  // The last bytes received, to spot the access code.
  std::string history;

  // The loader.
  std::deque<std::uint8_t> loader_input;  // bytes not yet handled (the loader was busy)
  enum class Work { kNone, kZero, kErase, kRecord };
  Work work = Work::kNone;
  Time work_done_at = kNever;
  bool in_record = false;
  // Laid out as the code reads it: data count, address high, address low, type, the data, and a
  // checksum byte.
  std::vector<std::uint8_t> record;
  bool session_erased = false;  // since the reset into the loader
  int session_records = 0;
  int wrong_access_left = 0;
  int resends_left = 0;
  // Set once the EEPROM fault has struck, so that it strikes a single time however many sessions
  // follow.
  bool corrupted = false;
  Time restarting_until = -1;       // the firmware ignores the line until then
  bool silent_after_flash = false;  // the firmware restarted after the flashing, never to answer

  std::deque<std::uint8_t> output;
  std::array<std::uint8_t, kFlashSize> flash;
  std::vector<std::uint8_t> eeprom;
  std::vector<std::uint8_t> original_eeprom;

  int zero_commands = 0;
  int erase_commands = 0;
  int records_programmed = 0;
  int record_sends = 0;
  int restores_started = 0;
  int blocks_written = 0;
  int shutdown_commands = 0;
  int breaks_seen = 0;

  explicit Impl(RadioSettings s) : settings(std::move(s)) {
    flash.fill(0xFF);
    eeprom = settings.eeprom;
    if (eeprom.empty()) {
      std::size_t size = settings.size_code == 0x20 ? 7968 : 6144;
      eeprom.resize(size);
      // The pattern runs 3, 10, 17 and so on, modulo 256. As 7 is odd, 256 neighbouring bytes all
      // differ, so a read shifted by a few bytes shows up.
      for (std::size_t i = 0; i < size; ++i) eeprom[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    original_eeprom = eeprom;
    wrong_access_left = settings.wrong_access_replies;
    resends_left = settings.resend_count;
    // With kAnswersProbe the radio starts in programming mode, so "GE" is answered although no "U"
    // came first.
    mode = settings.wake == WakeBehaviour::kAnswersProbe ? RadioMode::kProgramming
                                                         : RadioMode::kFirmware;
  }

  void note(const std::string& line) const {
    if (log) log(line);
  }

  bool in_firmware() const {
    return mode == RadioMode::kFirmware || mode == RadioMode::kProgramming;
  }

  // Pushes `byte` into the history; true when the history now ends with the access code.
  bool access_code_seen(std::uint8_t byte) {
    const std::string& code = settings.access_code;
    // An empty code would equal the trimmed, empty history after every byte, so it is ruled out
    // here and never matches.
    if (code.empty()) return false;
    history.push_back(static_cast<char>(byte));
    // Keeps a sliding window as long as the code: with a five-character code the sixth byte pushes
    // out the first, so the code is found whatever came before it.
    if (history.size() > code.size()) history.erase(0, history.size() - code.size());
    return history == code;
  }

  Time next_event() const {
    Time next = watchdog_at;
    if (!jobs.empty()) next = std::min(next, job_done_at);
    if (work != Work::kNone) next = std::min(next, work_done_at);
    return next;
  }

  // A reset ends whatever the running program was doing: its output, its parser, its work.
  void clear_running_state() {
    // Only bytes not yet taken by pop_output() are lost here; one already handed over belongs to
    // the line.
    output.clear();
    parse = Parse::kIdle;
    history.clear();
    jobs.clear();
    job_done_at = kNever;
    loader_input.clear();
    work = Work::kNone;
    work_done_at = kNever;
    in_record = false;
    record.clear();
    // A kAfterBreak radio therefore needs a fresh break after each reset before it answers "U"
    // again.
    break_seen = false;
  }

  // Sets no restart delay itself. on_lines() adds restarting_until after the call, while the "U"
  // path in loader_byte() does not, so there the same "U" can be answered at once.
  void reset_into_firmware(Time t) {
    clear_running_state();
    // Vpp still on (only when the access code brought the loader up) starts the watchdog anew.
    watchdog_at = vpp ? t + settings.watchdog_period : kNever;
    mode = settings.wake == WakeBehaviour::kAnswersProbe ? RadioMode::kProgramming
                                                         : RadioMode::kFirmware;
    note("reset into firmware");
  }

  // Starts a new loader session, locked until access_code_match() opens it. The session marks
  // start over because they decide whether a later "U" can mean that the firmware is back.
  void reset_into_loader() {
    clear_running_state();
    watchdog_at = kNever;
    mode = RadioMode::kLoaderLocked;
    session_erased = false;
    session_records = 0;
  }

  void on_lines(bool new_rts, bool new_dtr, Time t) {
    rts = new_rts;
    dtr = new_dtr;
    bool now_on = !rts && !dtr;
    // Setting the same levels again, or changing just one line while Vpp stays off, must not
    // restart the watchdog or cause a reset.
    if (now_on == vpp) return;
    vpp = now_on;
    if (vpp) {
      note("vpp on");
      // With the default period of 2 s the deadline lies 2386364 units ahead. The loader has no
      // watchdog, so nothing is started there.
      if (in_firmware()) watchdog_at = t + settings.watchdog_period;
    } else {
      note("vpp off");
      watchdog_at = kNever;
      if (!in_firmware()) {
        reset_into_firmware(t);
        restarting_until = t + settings.firmware_restart_time;
        silent_after_flash = !settings.wakes_after_flashing;
      }
    }
  }

  // Only the start of a break counts. It drops a half-received command, even in the middle of a
  // "GD" block, but EEPROM jobs already queued carry on.
  void on_break(bool on) {
    if (!on) return;
    ++breaks_seen;
    if (in_firmware()) {
      parse = Parse::kIdle;
      history.clear();
      break_seen = true;
      note("firmware: break");
    } else {
      note("loader: break ignored");
    }
  }

  void on_byte(std::uint8_t byte, Time t) {
    if (in_firmware()) {
      firmware_byte(byte, t);
    } else if (mode == RadioMode::kLoaderLocked) {
      locked_loader_byte(byte);
    } else {
      // Bytes are queued even when the loader is idle, so that those arriving during an erase or a
      // record keep their order. run_loader() handles them at once if it can.
      loader_input.push_back(byte);
      run_loader(t);
    }
  }

  // ---- Running firmware ----

  void firmware_byte(std::uint8_t byte, Time t) {
    if (silent_after_flash) {
      note("firmware: " + hex8(byte) + " ignored (it never woke after the flashing)");
      return;
    }
    if (t < restarting_until) {
      note("firmware: " + hex8(byte) + " ignored (still restarting)");
      return;
    }
    bool in_block = parse == Parse::kGdCount || parse == Parse::kGdAddressHigh ||
                    parse == Parse::kGdAddressLow || parse == Parse::kGdData;
    if (in_block) {
      history.clear();  // personality data never counts as the access code
    } else if (settings.vpp_from_access_code && access_code_seen(byte)) {
      note("firmware: access code seen, as if the watchdog had fired");
      note("watchdog: reset into loader");
      reset_into_loader();
      // The code has already been heard whole, so the loader judges it now instead of waiting for
      // it again. The reset has to come first, because it empties the output and would swallow the
      // reply.
      access_code_match();
      return;
    }
    bool programming = mode == RadioMode::kProgramming;
    switch (parse) {
      case Parse::kIdle:
        if (byte == 'U') {
          wake_up();
        } else if (byte == 'G') {
          parse = Parse::kG;
        }
        break;
      case Parse::kG:
        // Falls back to idle unless a branch below sets another state, so an unknown letter after
        // "G" ends the command. A second "G" starts over: "GGE" is read as "GE".
        parse = Parse::kIdle;
        if (byte == 'G') {
          parse = Parse::kG;
        } else if (byte == 'U') {
          wake_up();
        } else if (byte == '9') {
          ++shutdown_commands;
          note("firmware: G9");
          if (programming) mode = RadioMode::kFirmware;
        } else if (!programming) {
          // Outside programming mode only "U" and "G9" mean anything.
        } else if (byte == 'E') {
          identify();
        } else if (byte == 'A') {
          // Queued behind pending block writes, so the answer shows what those writes left in the
          // EEPROM.
          add_job(Job{true, 0, {}, false, t}, t);
        } else if (byte == 'D') {
          parse = Parse::kGdCount;
        }
        break;
      case Parse::kGdCount:
        gd_count = byte;
        gd_data.clear();
        parse = Parse::kGdAddressHigh;
        break;
      case Parse::kGdAddressHigh:
        gd_address = static_cast<unsigned>(byte) << 8;
        parse = Parse::kGdAddressLow;
        break;
      case Parse::kGdAddressLow:
        gd_address |= byte;
        parse = Parse::kGdData;
        // The data state compares sizes only after adding a byte, so a count of 0 would never
        // match there and has to be completed here.
        if (gd_count == 0) block_complete(t);
        break;
      case Parse::kGdData:
        gd_data.push_back(byte);
        if (gd_data.size() == gd_count) block_complete(t);
        break;
    }
  }

  void wake_up() {
    switch (settings.wake) {
      case WakeBehaviour::kAnswersU:
        break;
      case WakeBehaviour::kAfterBreak:
        if (!break_seen) {
          note("firmware: U ignored (no break yet)");
          return;
        }
        break;
      case WakeBehaviour::kAnswersProbe:
        // A "G9" leaves programming mode even for this radio; the silent "U" brings it back.
        mode = RadioMode::kProgramming;
        note("firmware: U (not answered)");
        return;
      case WakeBehaviour::kNever:
        note("firmware: U ignored");
        return;
    }
    mode = RadioMode::kProgramming;
    output.push_back(settings.wake_reply);
    note("firmware: U -> " +
         (settings.wake_reply == '>' ? std::string(">") : hex8(settings.wake_reply)));
  }

  void identify() {
    const RadioSettings& s = settings;
    if (!first_id_answered && !s.first_id_reply.empty()) {
      // Set on both paths and never cleared by a reset, so the odd answer can be given to the
      // first "GE" only.
      first_id_answered = true;
      output.insert(output.end(), s.first_id_reply.begin(), s.first_id_reply.end());
      note("firmware: GE -> " + std::to_string(s.first_id_reply.size()) +
           " bytes of another answer");
      return;
    }
    first_id_answered = true;
    for (std::uint8_t b : {s.id_byte1, s.id_byte2, s.size_code, s.revision_high, s.revision_low})
      output.push_back(b);
    for (int i = 0; i < s.extra_id_bytes; ++i)
      output.push_back(static_cast<std::uint8_t>(0xE0 + i));
    note("firmware: GE -> size code " + hex8(s.size_code) + ", revision " +
         hex16(s.revision_high * 256u + s.revision_low));
  }

  void block_complete(Time t) {
    parse = Parse::kIdle;
    // A block at address 0 opens a new restore and decides the fate of the whole series: later
    // blocks take over restore_failing. With failed_restores at 1 the first series writes nothing
    // and the next one, from its own block 0, is written.
    if (gd_address == 0) {
      ++restores_started;
      restore_failing = settings.failed_restores > 0;
      if (restore_failing) {
        --settings.failed_restores;
        note("firmware: restore started (it will write nothing)");
      } else {
        note("firmware: restore started");
      }
    }
    note("firmware: GD block 0x" + hex16(gd_address) + (restore_failing ? " (not written)" : ""));
    add_job(Job{false, gd_address, gd_data, restore_failing, t}, t);
  }

  // A read takes no time of its own, so "GA" on an idle radio is answered at the moment its last
  // byte arrives.
  Time job_duration(const Job& job) const { return job.read ? 0 : settings.block_write_time; }

  void add_job(Job job, Time t) {
    jobs.push_back(std::move(job));
    // Only a job that finds the queue empty gets its deadline here; the others get theirs in
    // run_jobs() when the job before them is done. Running the jobs at once completes those of
    // zero duration.
    if (jobs.size() == 1) {
      job_done_at = t + job_duration(jobs.front());
      run_jobs(t);
    }
  }

  void run_jobs(Time t) {
    while (!jobs.empty() && job_done_at <= t) {
      Time done = job_done_at;
      finish_job(jobs.front());
      jobs.pop_front();
      if (!jobs.empty()) {
        // The next job starts when the previous one ended, not when the caller looked. With the
        // default block time of 5965 units, blocks arriving at 1000 and 2000 are done at 6965 and
        // 12930.
        job_done_at = std::max(done, jobs.front().arrived) + job_duration(jobs.front());
      } else {
        job_done_at = kNever;
      }
    }
  }

  void finish_job(const Job& job) {
    if (job.read) {
      std::size_t count = eeprom.size();
      if (ga_count == 0 && settings.ga_stop_after >= 0)
        count = std::min(count, static_cast<std::size_t>(settings.ga_stop_after));
      // Earlier replies may still wait in the output, so the byte to change is counted from where
      // this answer begins.
      std::size_t first = output.size();
      output.insert(output.end(), eeprom.begin(), eeprom.begin() + count);
      if (ga_count < settings.differing_reads && count > 0) {
        // The first answer differs in byte 0, the second in byte 1, and so on, wrapping at the
        // answer's length. Only the copy sent is changed, not the EEPROM.
        output[first + static_cast<std::size_t>(ga_count) % count] ^= 0x5A;
        note("firmware: GA answer " + std::to_string(ga_count + 1) + " has a byte changed");
      }
      ++ga_count;
      note("firmware: GA " + std::to_string(count) + " bytes");
      return;
    }
    // A dropped block has still taken its write time, so the host sees no difference in pace.
    if (job.dropped) return;
    for (std::size_t i = 0; i < job.data.size(); ++i) {
      std::size_t at = job.address + i;
      // Data beyond the end of the EEPROM is discarded, while the block still counts as written.
      if (at < eeprom.size()) eeprom[at] = job.data[i];
    }
    ++blocks_written;
  }

  // ---- Loader ----

  void locked_loader_byte(std::uint8_t byte) {
    if (access_code_seen(byte)) access_code_match();
  }

  // Reached from the locked loader and, without modem lines, from the firmware's parser. A wrong
  // reply leaves the loader locked, so the host must send the whole code again: with
  // wrong_access_replies at 2 the third attempt opens it.
  void access_code_match() {
    history.clear();
    if (settings.loader_never_wakes) {
      note("loader: access code received, no answer");
      return;
    }
    if (wrong_access_left > 0) {
      --wrong_access_left;
      output.push_back(settings.wrong_access_byte);
      note("loader: access code answered with " + hex8(settings.wrong_access_byte));
      return;
    }
    output.push_back(kLoaderOk);
    output.insert(output.end(), settings.after_access_ok.begin(), settings.after_access_ok.end());
    mode = RadioMode::kLoader;
    note("loader: access code accepted");
  }

  // Handles queued bytes at time t, finishing work that is due by then, until the loader
  // has work in hand or nothing is left.
  void run_loader(Time t) {
    for (;;) {
      if (work != Work::kNone) {
        // Work not yet due stops the loop and leaves the queued bytes where they are; advance()
        // comes back here at work_done_at.
        if (work_done_at > t) break;
        finish_work();
        continue;
      }
      if (mode != RadioMode::kLoader || loader_input.empty()) break;
      std::uint8_t byte = loader_input.front();
      loader_input.pop_front();
      loader_byte(byte, t);
    }
    if (in_firmware() && !loader_input.empty()) {
      // The firmware came back: what followed the "U" is the firmware's.
      std::deque<std::uint8_t> rest;
      rest.swap(loader_input);
      for (std::uint8_t byte : rest) firmware_byte(byte, t);
    }
  }

  void start_work(Work what, Time duration, Time t) {
    work = what;
    // A zero duration is due at once, so run_loader() ends the work in the same pass. That is how
    // a record is answered on its last byte with the default program_time of 0.
    work_done_at = t + std::max<Time>(duration, 0);
  }

  void loader_byte(std::uint8_t byte, Time t) {
    // Inside a record every byte is data, even those that equal a command, so this test must come
    // before the switch.
    if (in_record) {
      record.push_back(byte);
      // The 5 bytes beside the data are the count, two address bytes, the type and the checksum: a
      // record of 16 data bytes is whole at 21.
      if (record.size() == static_cast<std::size_t>(record[0]) + 5) {
        in_record = false;
        ++record_sends;
        start_work(Work::kRecord, settings.program_time, t);
      }
      return;
    }
    switch (byte) {
      case kLoaderZero:
        ++zero_commands;
        note("loader: zero");
        start_work(Work::kZero, settings.zero_time, t);
        break;
      case kLoaderErase:
        ++erase_commands;
        note("loader: erase");
        start_work(Work::kErase, settings.erase_time, t);
        break;
      case kLoaderProgram:
        in_record = true;
        record.clear();
        break;
      default:
        // Before anything was programmed or erased in this session a "U" is just an unknown
        // command, so a stray one does not throw the host out of the loader.
        if (byte == 'U' && settings.vpp_from_access_code &&
            (session_records > 0 || session_erased)) {
          note("loader: U after programming, the firmware is back");
          reset_into_firmware(t);
          silent_after_flash = !settings.wakes_after_flashing;
          firmware_byte(byte, t);
        } else {
          note("loader: unknown command " + hex8(byte) + " ignored");
        }
        break;
    }
  }

  // Ends the work in hand with its reply.
  void finish_work() {
    Work done = work;
    // Cleared before the reply, since run_loader() loops for as long as work is in hand.
    work = Work::kNone;
    work_done_at = kNever;
    switch (done) {
      case Work::kNone:
        break;
      case Work::kZero:
        // A reply other than kLoaderOk stands for a failed command and leaves the image as it was;
        // the erase below follows the same rule.
        if (settings.zero_reply == kLoaderOk) flash.fill(0x00);
        output.push_back(settings.zero_reply);
        note("loader: zero done, reply " + hex8(settings.zero_reply));
        break;
      case Work::kErase:
        if (settings.erase_reply == kLoaderOk) flash.fill(0xFF);
        session_erased = true;
        output.push_back(settings.erase_reply);
        note("loader: erase done, reply " + hex8(settings.erase_reply));
        break;
      case Work::kRecord:
        output.push_back(program_record());
        break;
    }
  }

  // Judges the record in hand and programs it; returns the reply.
  std::uint8_t program_record() {
    int number = records_programmed;  // a record asked again keeps its number
    unsigned address = record[1] * 256u + record[2];
    std::string what = "loader: record " + std::to_string(number) + " at " + hex16(address);
    unsigned sum = 0;
    for (std::uint8_t b : record) sum += b;
    // The checksum byte brings the sum of the whole record to a multiple of 256. For one data byte
    // 0x10 at address 0 and type 0 the others add up to 0x11, so it must be 0xEF.
    if ((sum & 0xFF) != 0) {
      note(what + " bad checksum, resend");
      return kLoaderResend;
    }
    // Tested before the failure below, so a record named by both settings is first asked for again
    // and fails once the resends are used up.
    if (number == settings.resend_record && resends_left > 0) {
      --resends_left;
      note(what + " resend");
      return kLoaderResend;
    }
    // The number does not move on, so sending the same record again fails again.
    if (number == settings.fail_record) {
      note(what + " fail");
      return settings.fail_reply;
    }
    ++records_programmed;
    ++session_records;
    // Other record types are acknowledged and counted but leave the image alone. The address wraps
    // at the end: the byte after 0xFFFF goes to 0x0000.
    if (record[3] == 0x00) {
      // Programming only clears bits; an erased part reads 0xFF.
      for (std::size_t i = 0; i < record[0]; ++i)
        flash[(address + i) % kFlashSize] &= record[4 + i];
    }
    if (!corrupted && settings.corrupt_bytes_during_flash > 0) {
      corrupted = true;
      std::size_t count =
          std::min(eeprom.size(), static_cast<std::size_t>(settings.corrupt_bytes_during_flash));
      // Spreads the changes evenly: 4 bytes of 6144 are those at 0, 1536, 3072 and 4608. The count
      // never exceeds the size, so no byte is hit twice and turned back.
      for (std::size_t i = 0; i < count; ++i) eeprom[i * eeprom.size() / count] ^= 0x5A;
      note("eeprom: " + std::to_string(count) + " bytes corrupted");
    }
    note(what + " ok");
    return kLoaderOk;
  }

  // ---- Time ----

  void advance(Time t) {
    for (;;) {
      Time next = next_event();
      if (next > t) return;
      // The watchdog goes first when deadlines coincide, so its reset drops a job due at that very
      // moment.
      if (next == watchdog_at) {
        note("watchdog: reset into loader");
        reset_into_loader();
      } else if (!jobs.empty() && next == job_done_at) {
        // Given the job's own due time and not t, so that a long step of the clock yields the same
        // times as many short ones.
        run_jobs(next);
      } else {
        run_loader(next);
      }
    }
  }
};

RadioModel::RadioModel(RadioSettings settings) : impl_(new Impl(std::move(settings))) {}
RadioModel::~RadioModel() = default;

void RadioModel::on_byte(std::uint8_t byte, Time t) {
  impl_->advance(t);
  impl_->on_byte(byte, t);
}

void RadioModel::on_lines(bool rts, bool dtr, Time t) {
  // Catching up first matters here: with a 2 s watchdog, Vpp switched off 3 s after it came on
  // must find the loader already up and reset it.
  impl_->advance(t);
  impl_->on_lines(rts, dtr, t);
}

void RadioModel::on_break(bool on, Time t) {
  impl_->advance(t);
  impl_->on_break(on);
}

Time RadioModel::next_event() const { return impl_->next_event(); }

void RadioModel::advance(Time t) { impl_->advance(t); }

bool RadioModel::pop_output(std::uint8_t* byte) {
  if (impl_->output.empty()) return false;
  *byte = impl_->output.front();
  impl_->output.pop_front();
  return true;
}

RadioMode RadioModel::mode() const { return impl_->mode; }
bool RadioModel::vpp_on() const { return impl_->vpp; }
const std::array<std::uint8_t, kFlashSize>& RadioModel::flash() const { return impl_->flash; }
const std::vector<std::uint8_t>& RadioModel::eeprom() const { return impl_->eeprom; }
const std::vector<std::uint8_t>& RadioModel::original_eeprom() const {
  return impl_->original_eeprom;
}
int RadioModel::zero_commands() const { return impl_->zero_commands; }
int RadioModel::erase_commands() const { return impl_->erase_commands; }
int RadioModel::records_programmed() const { return impl_->records_programmed; }
int RadioModel::record_sends() const { return impl_->record_sends; }
int RadioModel::restores_started() const { return impl_->restores_started; }
int RadioModel::blocks_written() const { return impl_->blocks_written; }
int RadioModel::shutdown_commands() const { return impl_->shutdown_commands; }
int RadioModel::breaks_seen() const { return impl_->breaks_seen; }

void RadioModel::set_log(std::function<void(const std::string&)> log) {
  impl_->log = std::move(log);
}

}  // namespace sim
