// The safety invariants of a finished run.
#include "tests/support/invariants.h"

#include <algorithm>

#include "run/run_context.h"
#include "tests/support/console_texts.h"

namespace test_support {

// Replays the signal log and returns the index of the change that leaves both RTS and DTR low, or
// -1 if that never happens. The first entry can't count, since it sets one line while the other
// has not been logged yet. With RTS on, DTR on, RTS off, DTR off the result is 3: at index 2 DTR
// still holds Vpp off.
long first_vpp_on(const sim::SimPlatform& platform) {
  bool rts = false;
  bool dtr = false;
  const std::vector<sim::SignalChange>& signals = platform.signals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].signal == sim::Signal::kRts) rts = signals[i].level;
    if (signals[i].signal == sim::Signal::kDtr) dtr = signals[i].level;
    if (i > 0 && !rts && !dtr) return static_cast<long>(i);
  }
  return -1;
}

namespace {

bool contains(const std::string& text, const std::string& pattern, std::size_t from = 0) {
  return text.find(pattern, from) != std::string::npos;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr std::uint8_t kProgramCommand = 0x00;
constexpr std::uint8_t kEraseCommand = 0x01;
constexpr std::uint8_t kZeroCommand = 0x02;

// True when a keystroke, scripted or streamed, or the abort request was waiting at `t`.
bool keystroke_waiting_at(const sim::SimPlatform& platform, sim::Time t) {
  // An abort request or a keystroke stream is never used up, so from its start on every later
  // moment counts as waiting.
  if (t >= platform.abort_time() || t >= platform.stream_from()) return true;
  for (const sim::Keystroke& key : platform.keystroke_log()) {
    // The interval is half open: a key pressed at 5 and taken at 9 waits at 5 and at 8, but no
    // longer at 9.
    if (key.pressed <= t && key.taken > t) return true;
  }
  return false;
}

// True when a restore block ("GD" 0x10, queued at one moment) was queued at or after `t`.
bool restore_block_queued_from(const std::vector<sim::LineByte>& queued, sim::Time t) {
  // Adding 2 to i, instead of taking 2 from the size, keeps the unsigned bound right for logs
  // shorter than three bytes.
  for (std::size_t i = 0; i + 2 < queued.size(); ++i) {
    if (queued[i].time >= t && queued[i].byte == 'G' && queued[i + 1].byte == 'D' &&
        queued[i + 2].byte == 0x10 && queued[i + 2].time == queued[i].time)
      return true;
  }
  return false;
}

}  // namespace

std::vector<LoaderCommand> loader_commands(const std::vector<sim::LineByte>& queued,
                                           const std::string& access_code) {
  // The last access code: exactly its bytes, with nothing else queued at that moment.
  std::size_t from = queued.size();
  // A later match overwrites an earlier one, so parsing starts after the last access code. With no
  // match `from` stays at the end of the log and no commands come back.
  for (std::size_t i = 0; i + access_code.size() <= queued.size(); ++i) {
    std::size_t end = i + access_code.size();
    // The neighbours must have been queued at other moments; otherwise the same bytes inside a
    // longer block would pass for the access code.
    bool alone = (i == 0 || queued[i - 1].time != queued[i].time) &&
                 (end == queued.size() || queued[end].time != queued[i].time);
    bool same = alone;
    for (std::size_t k = 0; same && k < access_code.size(); ++k) {
      same = queued[i + k].time == queued[i].time &&
             queued[i + k].byte == static_cast<std::uint8_t>(access_code[k]);
    }
    if (same) from = end;
  }
  std::vector<LoaderCommand> commands;
  for (std::size_t i = from; i < queued.size();) {
    std::uint8_t byte = queued[i].byte;
    if (byte == kZeroCommand || byte == kEraseCommand) {
      commands.push_back({queued[i].time, byte, {}});
      ++i;
    } else if (byte == kProgramCommand && i + 1 < queued.size()) {
      // The byte after the command is the record's data count; the 5 covers that count, two
      // address bytes, the type and the checksum. A record of 16 data bytes gives 21, and i then
      // moves on by 22 to pass the command byte as well. A record cut off by the end of the log is
      // kept short, so it equals no whole record.
      std::size_t length = queued[i + 1].byte + 5u;
      LoaderCommand send{queued[i].time, byte, {}};
      for (std::size_t k = i + 1; k < queued.size() && k <= i + length; ++k)
        send.record.push_back(queued[k].byte);
      commands.push_back(send);
      i += length + 1;
    } else {
      // Any other byte ends the loader traffic. Reading on would take 0x00 to 0x02 inside later,
      // unrelated bytes for commands. A program command with no byte after it ends here too.
      break;
    }
  }
  return commands;
}

// True when only mark characters, or nothing, follow the last restore message. A line end or any
// other text after it means that the restore got past its progress line.
bool ended_inside_restore(const std::string& console) {
  const std::string mark = "Reprogramming current personality   ";
  std::size_t at = console.rfind(mark);
  return at != std::string::npos &&
         console.find_first_not_of("\b* ", at + mark.size()) == std::string::npos;
}

int occurrences(const std::string& text, const std::string& pattern) {
  int count = 0;
  // The search moves on by one character, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + 1)) {
    ++count;
  }
  return count;
}

// Returns the descriptions of the checks that failed, in the order they were made; empty means
// that all held. Many checks apply only under a condition, so the number made differs from run to
// run.
std::vector<std::string> broken_invariants(const sim::SimPlatform& platform, const RunFacts& facts,
                                           long* checked) {
  std::vector<std::string> broken;
  auto check = [&](bool ok, const char* what) {
    // Added to the caller's count without resetting it, so one counter can run over many runs.
    if (checked != nullptr) ++*checked;
    if (!ok) broken.push_back(what);
  };
  const std::string& console = platform.console();
  const std::vector<sim::LineByte>& sent = platform.sent();
  const sim::RunResult& result = facts.result;
  const sim::RadioModel* radio = facts.radio;
  // Lost bytes may keep the radio or the sent log from showing the shutdown, so the checks that
  // depend on those are skipped.
  bool lost = contains(platform.notes(), " lost (");
  bool restore_keystroke_exit = result.exit_code == 1;
  bool ten_failed = ends_with(console, kStillCorrupted + kClosingCom1);
  bool personality_ok = contains(console, kNotCorrupted) || contains(console, kRestored);
  bool programmed = contains(console, kProgrammed);

  check(!result.timed_out, "the run ended before the time limit");
  check(!result.hex_file_open_at_exit, "the HEX file is closed at every end");
  if (!facts.file_sound) {
    // The file is checked right after its open: a failing one ends the program there.
    check(result.exit_code == 2, "a failing file ends with exit code 2");
    check(!result.hex_file_checked, "a failing file is never taken for a checked one");
    check(platform.open_count() == 0 && platform.signals().empty() && sent.empty(),
          "no line command before a file has passed the check");
    if (radio != nullptr)
      check(radio->zero_commands() == 0 && radio->erase_commands() == 0 &&
                radio->record_sends() == 0 && radio->eeprom() == radio->original_eeprom(),
            "a failing file leaves the radio untouched");
    // The checks below presume an opened port, which a failing file must never reach.
    return broken;
  }
  check(result.hex_file_checked, "the port is opened only for a file that passed the check");

  const std::vector<sim::LineByte>& queued = platform.queued();
  std::vector<LoaderCommand> commands = loader_commands(queued, this_run.access_code);
  check(
      std::none_of(commands.begin(), commands.end(),
                   [&](const LoaderCommand& c) { return keystroke_waiting_at(platform, c.time); }),
      "no loader command after a keystroke that was waiting before it");
  if (facts.file_record_bytes_known) {
    // Each send is the record in hand again (a resend) or the next one, from the first on.
    // Identical records side by side make which one is in hand ambiguous: every reading is
    // followed (in_hand[k + 1]: record k may be in hand; in_hand[0]: none yet).
    const std::vector<std::vector<std::uint8_t>>& records = facts.file_record_bytes;
    std::vector<bool> in_hand(records.size() + 1, false);
    in_hand[0] = true;
    bool in_order = true;
    for (const LoaderCommand& c : commands) {
      if (c.command != kProgramCommand) continue;
      // Built afresh for each send, so readings that don't fit drop out and one send can't advance
      // two records. For records A, A, B, the first A sets entry 1, the second sets 1 and 2, and B
      // then fits through entry 2. Sending only A, B fails, because entry 2 was never set.
      std::vector<bool> next(records.size() + 1, false);
      bool any = false;
      for (std::size_t k = 0; k < records.size(); ++k) {
        // Record k is sent again, or sent after record k - 1.
        if (c.record == records[k] && (in_hand[k + 1] || in_hand[k])) next[k + 1] = any = true;
      }
      in_hand = next;
      if (!any) {
        in_order = false;
        break;
      }
    }
    check(in_order, "the records programmed are the records checked, in file order");
  }
  if (platform.abort_time() != sim::kNever)
    check(!restore_block_queued_from(queued, platform.abort_time()),
          "no restore block after an abort request");
  check(platform.open_count() == 1, "the port was opened once");
  check(result.exit_code == 0 || result.exit_code == 1, "exit code 0 or 1");
  if (restore_keystroke_exit)
    check(ended_inside_restore(console), "exit code 1 only for a keystroke in a restore");
  check(platform.rts() && platform.dtr(), "Vpp off at the end (RTS and DTR on)");
  if (radio != nullptr && !lost) check(!radio->vpp_on(), "the radio sees Vpp off at the end");
  if (result.exit_code == 0) {
    check(ends_with(console, kClosingCom1), "the run ends through the shutdown");
    if (!lost) {
      std::size_t n = sent.size();
      check(n >= 2 && sent[n - 2].byte == 'G' && sent[n - 1].byte == '9',
            "\"G9\" sent last at the shutdown");
    }
  }

  std::size_t zeroing = console.find("Zeroing flash part...\n");
  // "Beware" is searched for from the zeroing message on, so an earlier one doesn't count. A
  // matching personality, exit code 1 and ten failed restores are the ends excused from it.
  if (zeroing != std::string::npos && !personality_ok && !restore_keystroke_exit && !ten_failed)
    check(contains(console, kBeware, zeroing),
          "a flashing that ends without a matching personality says \"Beware\"");
  if (ten_failed) check(occurrences(console, kStillCorrupted) == 10, "ten restores failed");

  if (radio != nullptr) {
    if (personality_ok)
      check(radio->eeprom() == radio->original_eeprom(),
            "\"not corrupted\" or \"restored\" only of the original personality");
    if (radio->eeprom() != radio->original_eeprom())
      check((facts.radio_corrupts_eeprom && radio->records_programmed() > 0) ||
                radio->restores_started() > 0,
            "the personality changes only by the flashing fault or a restore");
  }
  // Whenever Vpp went on after a verified backup, the copy on disk was saved before it and
  // holds the backup.
  long vpp_on = first_vpp_on(platform);
  if (contains(console, "Current personality information has been saved\n") && vpp_on >= 0) {
    const std::vector<sim::StoreSave>& saves = platform.saves();
    // Only the latest save counts. signals_before is compared with the index of the change that
    // put Vpp on, so equality still means that the save came first.
    bool kept = !saves.empty() && saves.back().result == STORE_OK &&
                saves.back().signals_before <= static_cast<std::size_t>(vpp_on);
    check(kept, "a verified backup is saved on disk before Vpp goes on");
    // Without a radio model there is no original EEPROM to ask, so the expected bytes come from
    // the run's facts.
    const std::vector<std::uint8_t>& backup =
        radio != nullptr ? radio->original_eeprom() : facts.backup;
    // `kept` also guards back(), which must not be called on an empty list.
    if (kept) check(saves.back().bytes == backup, "the saved file equals the backup");
  }
  if (facts.fault_free)
    check(programmed && contains(console, kNotCorrupted),
          "a run with no fault drawn flashes and finds the personality whole");
  if (programmed) {
    check(facts.file_sound, "\"Radio programmed.\" only from a sound file");
    if (radio != nullptr) {
      check(radio->zero_commands() == 1 && radio->erase_commands() == 1,
            "\"Radio programmed.\" after one zero and one erase");
      // A negative file_records skips the count. The order check above accepts a run that stops
      // early, so this count is what shows that the last records were taken.
      if (facts.file_records >= 0)
        check(radio->records_programmed() == facts.file_records,
              "\"Radio programmed.\" after every record was taken");
      // The comparison runs over the length of file_image, so the radio's flash must be at least
      // that long.
      if (!facts.file_image.empty())
        check(std::equal(facts.file_image.begin(), facts.file_image.end(), radio->flash().begin()),
              "\"Radio programmed.\" with the file's image in the flash");
    }
  }
  return broken;
}

}  // namespace test_support
