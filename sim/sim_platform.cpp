// The simulated platform: a serial line with a byte on the wire each way, paced at the opened
// rate, between the program's buffers and a Radio, with keystrokes, an abort request and a
// vanishing device scripted in virtual time. Time moves only inside waits and empty polls.
#include "sim/sim_platform.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <tuple>

#include "build_config.h"
#include "platform/line_trace.h"

namespace sim {

namespace {

// Polls that return at once because a keystroke waits, in a row, before time moves anyway.
constexpr int kMaxPollsWithoutTime = 100000;

// The result is strictly later than t: 65535 gives 65536, but 65536 itself gives 131072. Because
// of this a poll made exactly on a tick still has a later moment to move to.
Time next_tick_boundary(Time t) { return (t / kTick + 1) * kTick; }

}  // namespace

SimPlatform::SimPlatform(Radio& radio) : radio_(radio) {}

// Keeps keys_ sorted by time, which keystrokes_waiting and key_read rely on. upper_bound puts a
// key behind those already set for the same time, so they are read in the order they were
// scripted.
void SimPlatform::press_key_at(Time t, std::int16_t code) {
  auto at = std::upper_bound(keys_.begin(), keys_.end(), t,
                             [](Time when, const Key& key) { return when < key.at; });
  // The log keeps the order of scripting while keys_ is sorted by time and emptied from the front,
  // so each key carries the index of its own log entry.
  keys_.insert(at, Key{t, code, keystroke_log_.size()});
  keystroke_log_.push_back(Keystroke{t, kNever});
}

// n counts from 1, as com_receive raises its count before the lookup: with n = 3 the key is
// pressed while the third byte is being handed over. A second call for the same n replaces the
// first.
void SimPlatform::press_key_on_byte_taken(std::size_t n, std::int16_t code) {
  keys_on_byte_taken_[n] = code;
}

void SimPlatform::stream_keys_from(Time t) { stream_from_ = std::min(stream_from_, t); }

void SimPlatform::refuse_open(bool refuse) { refuse_open_ = refuse; }

// Only the earliest signal counts: a later or equal one is dropped with its cause. abort_at_ is
// lowered separately because a vanishing device lowers it too, and signal_at_ must still tell when
// the signal itself was due.
void SimPlatform::abort_at(Time t, const std::string& cause) {
  if (t >= signal_at_) return;
  signal_at_ = t;
  signal_cause_ = cause;
  abort_at_ = std::min(abort_at_, t);
}

// Writes each of the two messages at most once. It has to run after every move of time and after a
// new deadline is set, since it only compares now_ with the stored times; a deadline is noted only
// when it came before the abort.
void SimPlatform::note_signal() {
  if (!give_up_noted_ && give_up_at_ <= now_ && give_up_at_ < abort_at_) {
    give_up_noted_ = true;
    notes_ += "radprog: " + give_up_cause_ + ": ending the run\n";
  }
  if (signal_noted_ || now_ < signal_at_) return;
  signal_noted_ = true;
  notes_ += "radprog: " + signal_cause_ + ": ending the run\n";
}

void SimPlatform::vanish_at(Time t) { vanish_at_ = t; }

void SimPlatform::set_time_limit(Time limit) { limit_ = limit; }

// This failure hits folder making, the check and every save, while the one set by fail_saves hits
// store_save alone. If both are set, store_save reports this reason.
void SimPlatform::fail_store(const std::string& reason) { store_failure_ = reason; }

void SimPlatform::fail_saves(const std::string& reason) { save_failure_ = reason; }

// The count covers all folders made in the run, not those made after this call: with made = 2 the
// third store_make_folder fails, and so does each one after it.
void SimPlatform::fail_folders_after(int made, const std::string& reason) {
  folders_before_failure_ = made;
  folder_failure_ = reason;
}

void SimPlatform::put_stored_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  stored_files_[path] = bytes;
}

void SimPlatform::set_utc_at_start(std::int64_t seconds) { utc_at_start_ = seconds; }

void SimPlatform::fail_append(const std::string& reason) { append_failure_ = reason; }

int SimPlatform::keystrokes_waiting() const {
  int count = now_ >= stream_from_ ? kStreamWaiting : 0;
  for (const Key& key : keys_) {
    // keys_ is sorted, so the first key still in the future ends the count.
    if (key.at > now_) break;
    ++count;
  }
  return count;
}

// ---- The line and time ----

Time SimPlatform::next_line_event() const {
  Time next = kNever;
  if (tx_busy_) next = std::min(next, tx_done_);
  // A byte waiting for room has already ended, so its rx_done_ lies in the past. Counting it here
  // would make run_events pick the same event again and again without getting any further.
  if (rx_busy_ && !rx_waiting_) next = std::min(next, rx_done_);
  if (!vanished_) next = std::min(next, vanish_at_);
  Time radio = radio_.next_event();
  // After advance(t) a radio has nothing due at or before t; ignoring what it still claims
  // keeps a faulty radio from stalling time.
  if (radio > radio_advanced_to_) next = std::min(next, radio);
  return next;
}

// Finds the next moment at which a polling program could see something new: a line event, a key,
// the abort, the stream or, at the latest, the next tick boundary. Keys already due are passed
// over, since they would not move time.
Time SimPlatform::next_poll_event() const {
  Time next = std::min(next_line_event(), next_tick_boundary(now_));
  for (const Key& key : keys_) {
    if (key.at > now_) {
      next = std::min(next, key.at);
      break;
    }
  }
  if (abort_due() > now_) next = std::min(next, abort_due());
  if (stream_from_ > now_) next = std::min(next, stream_from_);
  return next;
}

void SimPlatform::idle() {
  // A waiting keystroke ends the idle at once, as it would wake a real wait on the keyboard.
  // A loop that keeps polling without taking it must not hold time still for ever, though.
  if ((key_due() || abort_on()) && ++idle_polls_without_time_ < kMaxPollsWithoutTime) return;
  // The count covers polls in a row that returned at once, so it starts again whenever time moves.
  // With a key waiting, 99999 polls return at once and the 100000th moves time.
  idle_polls_without_time_ = 0;
  advance_to(next_poll_event());
}

// The way time moves in the program's waits and polls. Whatever falls due on the way is run first,
// in order; then the exit at once or the time limit may end the run by throwing ProgramExit, so a
// caller must not count on getting control back.
void SimPlatform::advance_to(Time t) {
  if (exit_at_once_at_ <= t && exit_at_once_at_ <= limit_) {
    run_events(exit_at_once_at_);
    now_ = std::max(now_, exit_at_once_at_);
    note_signal();
    exit_at_once();
  }
  // Reaching the limit exactly is still allowed; only a wait that would go past it times out. The
  // events up to the limit are run first, so the records are complete to that moment.
  if (t > limit_) {
    run_events(limit_);
    now_ = std::max(now_, limit_);
    throw ProgramExit{kTimedOut};
  }
  run_events(t);
  now_ = std::max(now_, t);
  note_signal();
}

// Plays the end by a second signal: the lines go on first, then the prepared log line is filled in
// and stored, then the run ends by a throw. Nothing after a call to this function is run.
void SimPlatform::exit_at_once() {
  if (open_) {
    set_line(Signal::kRts, true);
    set_line(Signal::kDtr, true);
  }
  notes_ += "radprog: SIGTERM, a second signal: RTS and DTR set on, exiting at once\n";
  const std::string cause = "SIGINT, then SIGTERM: exited at once";
  const exit_account* account = exit_account_;
  // The line is written only when the program has prepared one, has named a log file through
  // exit_at_once_log_open and has not appended a line since, so a run does not get two lines.
  if (account != nullptr && account->log.text != nullptr && !exit_log_path_.empty() &&
      !exit_log_spent_) {
    const exit_at_once_line& prepared = account->log;
    std::string line(prepared.text, prepared.length);
    // The exit code, 128 + 15, replaces three characters with three, so the offsets behind it stay
    // valid.
    line.replace(prepared.code_at, 3, "143");
    // An end_at at or past the length means that the prepared line has no place for an end time.
    // Where there is one, the time has exactly the 20 characters it replaces, as in
    // 2001-02-03T04:05:06Z.
    if (prepared.end_at < prepared.length) {
      const std::time_t seconds = static_cast<std::time_t>(clock_utc_seconds());
      char end[32];
      std::strftime(end, sizeof end, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
      line.replace(prepared.end_at, 20, end);
    }
    // Done last, because a cause shorter than its room shortens the line and would shift anything
    // still to be filled in behind it. A longer cause is cut to the room.
    line.replace(prepared.cause_at, prepared.cause_room, cause.substr(0, prepared.cause_room));
    appended_[exit_log_path_].push_back(line);
  }
  if (account != nullptr && account->length > 0) notes_ += exit_at_once_text() + cause + ")\n";
  throw ProgramExit{128 + 15};
}

// Forgets the previous path before anything can fail, so after a failure no line can go to an old
// file. A null path succeeds and means no log. Each call also makes the exit's line available
// again.
std::int16_t SimPlatform::exit_at_once_log_open(const char* path, const char** reason) {
  exit_log_path_.clear();
  exit_log_spent_ = false;
  if (path == nullptr) return STORE_OK;
  if (!append_failure_.empty()) {
    *reason = append_failure_.c_str();
    return STORE_FAILED;
  }
  exit_log_path_ = path;
  return STORE_OK;
}

// Runs the line's events up to and including t, one at a time, and asks again after each, since
// one event can bring about another. At the same moment the vanishing comes first, then the
// radio's own work, then the byte sent, then the byte received.
void SimPlatform::run_events(Time t) {
  for (;;) {
    Time next = next_line_event();
    if (next > t) return;
    now_ = std::max(now_, next);
    if (!vanished_ && vanish_at_ <= now_) {
      vanish();
    } else if (radio_.next_event() == next && next > radio_advanced_to_) {
      radio_.advance(now_);
      radio_advanced_to_ = now_;
      pump_rx();
    } else if (tx_busy_ && tx_done_ == next) {
      tx_busy_ = false;
      radio_.on_byte(tx_byte_, now_);
      // The byte may have given the radio something to do at this very moment. next_line_event
      // ignores radio events at or before this mark, so the mark is set back by one unit to let an
      // event at now_ count.
      radio_advanced_to_ = std::min(radio_advanced_to_, now_ - 1);
      sent_.push_back(LineByte{now_, now_ / kTick, tx_byte_, tx_queued_, tx_queued_ / kTick});
      start_tx();
      pump_rx();
    } else {
      // The byte towards the host has ended: it lands, or waits on the line for room.
      if (open_ && rx_.size() >= rx_capacity_) {
        // rx_busy_ stays set, so pump_rx takes nothing more from the radio until com_receive,
        // com_clear or com_close deals with this byte. A full buffer thus holds the line up and
        // loses nothing.
        rx_waiting_ = true;
        continue;
      }
      rx_busy_ = false;
      // With the port closed the byte still takes up its time on the line, but it is dropped and
      // does not appear among the received bytes.
      if (open_) {
        rx_.push_back(rx_byte_);
        received_.push_back(LineByte{now_, now_ / kTick, rx_byte_});
      }
      pump_rx();
    }
  }
}

// A byte leaves the queue when it starts on the wire, not when it arrives, so the transmit buffer
// has room again one byte time earlier than the radio has the byte.
void SimPlatform::start_tx() {
  if (tx_busy_ || tx_.empty()) return;
  tx_busy_ = true;
  tx_byte_ = tx_.front().byte;
  tx_queued_ = tx_.front().queued;
  tx_.pop_front();
  tx_done_ = now_ + byte_time_;
}

void SimPlatform::pump_rx() {
  if (vanished_) {
    // Nobody listens any more: whatever the radio says is lost.
    std::uint8_t byte;
    while (radio_.pop_output(&byte)) {
    }
    return;
  }
  if (rx_busy_) return;
  if (radio_.pop_output(&rx_byte_)) {
    rx_busy_ = true;
    rx_done_ = now_ + byte_time_;
  }
}

// To be called whenever room has been made in rx_. The byte is recorded at the time it gets its
// room, not when it ended on the line, and only then may the radio send its next one.
void SimPlatform::land_waiting_byte() {
  if (!rx_waiting_ || rx_.size() >= rx_capacity_) return;
  rx_waiting_ = false;
  rx_busy_ = false;
  rx_.push_back(rx_byte_);
  received_.push_back(LineByte{now_, now_ / kTick, rx_byte_});
  pump_rx();
}

void SimPlatform::vanish() {
  vanished_ = true;
  // Makes the loss an abort request as well. key_abort_cause later compares vanish_at_ with
  // signal_at_ to tell which of the two it was.
  abort_at_ = std::min(abort_at_, vanish_at_);
  rx_.clear();
  tx_.clear();
  rx_busy_ = false;
  rx_waiting_ = false;
  tx_busy_ = false;
  // vanished_ is set by now, so this call throws away what the radio still has to say instead of
  // starting a byte.
  pump_rx();
  if (open_) {
    trace_events_.push_back({now_,
                             "ERROR COM" + std::to_string(opened_port_ + 1) + " sim:COM" +
                                 std::to_string(opened_port_ + 1) + " lost: Input/output error",
                             ""});
    char line[96];
    int length = std::snprintf(line, sizeof line,
                               "radprog: serial device sim:COM%d lost (Input/output error): "
                               "ending the run\n",
                               opened_port_ + 1);
    notes_.append(line, static_cast<std::size_t>(length));
  }
}

void SimPlatform::record_signal(Signal signal, bool level) {
  signals_.push_back(SignalChange{now_, now_ / kTick, signal, level});
}

// The change is recorded even when the level stays the same or the device has vanished, but only a
// device still there passes it to the radio. The radio gets both levels each time, as one of them
// alone does not tell it its state.
void SimPlatform::set_line(Signal signal, bool level) {
  if (signal == Signal::kRts) {
    rts_ = level;
  } else {
    dtr_ = level;
  }
  record_signal(signal, level);
  if (vanished_) return;
  radio_.on_lines(rts_, dtr_, now_);
  // Lets work that the new levels make due at this moment count in next_line_event, as after a
  // byte has arrived.
  radio_advanced_to_ = std::min(radio_advanced_to_, now_ - 1);
  pump_rx();
}

bool SimPlatform::port_ok(std::int16_t port) const { return open_ && port == opened_port_; }

// ---- Platform ----

std::int16_t SimPlatform::com_open(std::int16_t port, std::int16_t mode, std::int16_t receive_size,
                                   std::int16_t transmit_size, std::int32_t rate,
                                   std::int16_t parity, std::int16_t stop_bits,
                                   std::int16_t data_bits, std::int16_t dtr, std::int16_t rts) {
  (void)mode;
  (void)parity;
  (void)stop_bits;
  (void)data_bits;
  // One port at a time: a second open fails until the first is closed, and a vanished device
  // cannot be opened again.
  if (refuse_open_ || open_ || vanished_ || port < 0 || port >= COM_PORT_COUNT ||
      rate < COM_MIN_RATE || rate > COM_MAX_RATE)
    return COM_OPEN_FAILED;
  open_ = true;
  ++open_count_;
  opened_port_ = port;
  opened_rate_ = com_line_rate(rate);
  // Rounded up to whole units: at 9600 bit/s, 11931820 / 9600 is 1242.9, so a byte takes 1243
  // units, a little over a millisecond.
  byte_time_ = byte_time(opened_rate_);
  // A negative size becomes 0; cast directly to std::size_t it would turn into an enormous
  // capacity.
  rx_capacity_ = static_cast<std::size_t>(std::max<std::int16_t>(receive_size, 0));
  tx_capacity_ = static_cast<std::size_t>(std::max<std::int16_t>(transmit_size, 0));
  rx_.clear();
  tx_.clear();
  close_all_registered_ = true;
  radio_.on_rate(opened_rate_);
  const std::string opened =
      "COM" + std::to_string(port + 1) + " sim at " + std::to_string(opened_rate_) + " bit/s";
  // The header names the first opening only; later ones show up as OPEN lines in the trace.
  if (header_port_.empty()) header_port_ = "port: " + opened;
  trace_events_.push_back({now_, "OPEN " + opened, ""});
  // DTR changes before RTS, so the radio sees the new DTR with the old RTS in between, at the same
  // moment. Both orders and levels show in the trace.
  set_line(Signal::kDtr, dtr != 0);
  set_line(Signal::kRts, rts != 0);
  return 0;
}

// Leaves RTS and DTR as they are. Closing a port that is not the open one does nothing and still
// returns 0.
std::int16_t SimPlatform::com_close(std::int16_t port) {
  if (!port_ok(port)) return 0;
  // What is still queued leaves first, as a real port's close drains it: after a keystroke
  // ends a restore, its last block reaches the radio whole. The time limit does not stop
  // it (at most one transmit buffer at the opened rate).
  while (!vanished_ && (tx_busy_ || !tx_.empty())) {
    // While a byte is on the wire the next event is at the latest its end, so the loop comes to an
    // end. Using run_events instead of advance_to is what keeps the time limit from cutting the
    // draining short.
    Time next = next_line_event();
    run_events(next);
    now_ = std::max(now_, next);
  }
  open_ = false;
  ++close_count_;
  trace_events_.push_back({now_, "CLOSE COM" + std::to_string(port + 1), ""});
  rx_.clear();
  tx_.clear();
  if (rx_waiting_) {
    // The byte held on the line has nowhere to go now.
    rx_waiting_ = false;
    rx_busy_ = false;
    pump_rx();
  }
  return 0;
}

std::int16_t SimPlatform::com_close_all() {
  if (open_) com_close(opened_port_);
  return 0;
}

std::int16_t SimPlatform::com_set_rts(std::int16_t port, std::int16_t level) {
  if (!port_ok(port)) return -1;
  // Checked before the change, so RTS off never reaches the radio: exit_at_once sets both lines on
  // instead.
  if (level == 0 && exit_at_once_at_rts_off_) exit_at_once();
  bool previous = rts_;
  set_line(Signal::kRts, level != 0);
  return previous ? 1 : 0;
}

std::int16_t SimPlatform::com_set_dtr(std::int16_t port, std::int16_t level) {
  if (!port_ok(port)) return -1;
  bool previous = dtr_;
  set_line(Signal::kDtr, level != 0);
  return previous ? 1 : 0;
}

std::int16_t SimPlatform::com_clear(std::int16_t port, std::int16_t which) {
  if (!port_ok(port)) return 0;
  if (which & 1) {
    rx_.clear();
    // The cleared buffer has room, so a byte held on the line lands now. The buffer can therefore
    // hold one byte right after it was cleared.
    land_waiting_byte();
  }
  // Only bytes still queued are dropped; the one already on the wire reaches the radio.
  if (which & 2) tx_.clear();
  return 0;
}

// Each attempt on the open port goes into queued_, whatever becomes of it. To a vanished device
// the byte is lost, yet the call returns 0.
std::int16_t SimPlatform::com_send(std::int16_t port, std::uint8_t byte) {
  if (!port_ok(port)) return -1;
  queued_.push_back(LineByte{now_, now_ / kTick, byte});
  if (vanished_) return 0;
  // The first byte goes straight to the wire and frees its place: with a capacity of 1, two sends
  // in a row are taken and the third gets COM_TX_FULL.
  if (tx_.size() >= tx_capacity_) return COM_TX_FULL;
  tx_.push_back(QueuedByte{byte, now_});
  start_tx();
  return 0;
}

// Does not move time: a loop that calls only this on an empty buffer would wait for ever. Time
// passes in com_rx_empty, com_receive_timed and the waits.
std::int16_t SimPlatform::com_receive(std::int16_t port) {
  if (!port_ok(port) || rx_.empty()) return COM_NO_DATA;
  std::uint8_t byte = rx_.front();
  rx_.pop_front();
  land_waiting_byte();
  // The count runs on through the whole run and is not reset by opening the port again.
  auto key = keys_on_byte_taken_.find(++bytes_taken_);
  if (key != keys_on_byte_taken_.end()) press_key_at(now_, key->second);
  return byte;
}

std::int16_t SimPlatform::com_receive_timed(std::int16_t port, std::int16_t ticks,
                                            bool until_abort) {
  if (!port_ok(port)) return COM_NO_DATA;
  // The wait ends on a tick boundary: from tick 10 with 3 ticks that is 13 * 65536 = 851968. A
  // count of 0 or less gives a deadline of now, so only a byte already there is returned.
  Time deadline = wait_end((tick() + std::max<std::int16_t>(ticks, 0)) * kTick, until_abort);
  for (;;) {
    // Looked at before the deadline, so a byte that lands exactly at the deadline is still taken.
    if (!rx_.empty()) return com_receive(port);
    if (now_ >= deadline) return COM_NO_DATA;
    advance_to(std::min(next_line_event(), deadline));
  }
}

std::int16_t SimPlatform::com_rx_empty(std::int16_t port) {
  if (!rx_.empty()) return 0;
  idle();
  return (port_ok(port) && !rx_.empty()) ? 0 : 1;
}

// Tells whether the queue is empty, not whether the line is idle: the last byte can still be on
// its way when this returns 1.
std::int16_t SimPlatform::com_tx_empty(std::int16_t port) {
  if (tx_.empty()) return 1;
  idle();
  return (!port_ok(port) || tx_.empty()) ? 1 : 0;
}

// Bytes go on moving during the break, as advance_to runs the line meanwhile. With until_abort
// set, a request cuts the break short, and one already there means that no break is made.
std::int16_t SimPlatform::com_break(std::int16_t port, std::int16_t ticks, bool until_abort) {
  if (!port_ok(port) || (until_abort && (abort_on() || vanished_))) return 0;
  record_signal(Signal::kBreak, true);
  if (!vanished_) radio_.on_break(true, now_);
  radio_advanced_to_ = std::min(radio_advanced_to_, now_ - 1);
  pump_rx();
  advance_to(wait_end((tick() + std::max<std::int16_t>(ticks, 0)) * kTick, until_abort));
  record_signal(Signal::kBreak, false);
  if (!vanished_) radio_.on_break(false, now_);
  radio_advanced_to_ = std::min(radio_advanced_to_, now_ - 1);
  pump_rx();
  return 0;
}

std::int16_t SimPlatform::com_input_lines(std::int16_t port) {
  if (!port_ok(port) || vanished_) return COM_NOT_SEEN;
  int lines = radio_.input_lines();
  return lines < 0 ? COM_NOT_SEEN : static_cast<std::int16_t>(lines & 0xF);
}

std::int16_t SimPlatform::com_breaks_received(std::int16_t port) {
  if (!port_ok(port) || vanished_) return COM_NOT_SEEN;
  int breaks = radio_.breaks_sent();
  // The mask keeps the count within a positive 16-bit value, apart from COM_NOT_SEEN for a
  // negative one: after 32767 it starts again at 0.
  return breaks < 0 ? COM_NOT_SEEN : static_cast<std::int16_t>(breaks & 0x7FFF);
}

std::int16_t SimPlatform::key_pressed() { return key_due() ? 1 : 0; }

std::int16_t SimPlatform::key_waiting() { return static_cast<std::int16_t>(keystrokes_waiting()); }

std::int16_t SimPlatform::key_abort_requested() {
  // The trace line is made once, when the program first asks after the request, so it bears that
  // time and not the time the request fell due.
  if (abort_on() && !abort_traced_) {
    abort_traced_ = true;
    char text[TRACE_LINE_SIZE - 64];
    trace_abort_text(text, sizeof text, key_abort_cause());
    trace_events_.push_back({now_, text, ""});
  }
  note_signal();
  return abort_on() ? 1 : 0;
}

std::int16_t SimPlatform::key_read() {
  // A real keyboard read waits for a keystroke; the abort request ends the wait, and with
  // neither ever to come the run's time limit ends it.
  while (!key_due()) {
    if (abort_on()) return -1;
    Time next = std::min(abort_due(), stream_from_);
    if (!keys_.empty()) next = std::min(next, keys_.front().at);
    if (next == kNever) {
      if (limit_ == kNever) return -1;
      // One unit past the limit, because advance_to times out only beyond it; stopping at the
      // limit itself would leave this loop with nothing to wait for.
      next = limit_ + 1;
    }
    advance_to(next);
  }
  ++keystrokes_taken_;
  // Scripted keys go before the stream. The stream's keys are counted but leave no entry in the
  // trace or the keystroke log.
  if (!scripted_key_due()) {
    // The stream: a loop that keeps taking from it never ends by itself.
    if (++stream_taken_ >= kStreamLimit) throw ProgramExit{kTimedOut};
    return 'y';
  }
  keystroke_log_[keys_.front().log_index].taken = now_;
  std::int16_t code = keys_.front().code;
  keys_.pop_front();
  char key_text[32];
  trace_key_text(key_text, code);
  trace_events_.push_back({now_, key_text, ""});
  return code;
}

void SimPlatform::key_abort_at(std::int64_t tick, const char* cause) {
  if (abort_on()) return;  // raised already: it stays as it was
  // A negative tick takes the deadline away. One already past becomes now_, and the note_signal
  // call below reports it without waiting for time to move.
  give_up_at_ = tick < 0 ? kNever : std::max(now_, tick * kTick);
  give_up_cause_ = cause;
  note_signal();
}

// Gives the cause of the request that came first among deadline, lost device and signal. The text
// lives in abort_cause_, so a caller that keeps the pointer sees it change with the next call.
const char* SimPlatform::key_abort_cause() {
  if (!abort_on()) return "";
  if (give_up_at_ <= abort_at_) {
    abort_cause_ = give_up_cause_;
  } else if (vanished_ && vanish_at_ <= signal_at_) {
    abort_cause_ =
        "serial device sim:COM" + std::to_string(opened_port_ + 1) + " lost (Input/output error)";
  } else {
    abort_cause_ = signal_cause_;
  }
  return abort_cause_.c_str();
}

const char* SimPlatform::com_device(std::int16_t port) {
  device_ = port < 0 || port > 3 ? "" : "sim:COM" + std::to_string(port + 1);
  return device_.c_str();
}

void SimPlatform::set_port_list(const port_list& list, std::int16_t result) {
  port_list_ = std::make_unique<port_list>(list);
  port_list_result_ = result;
}

void SimPlatform::set_settings_file(std::int16_t which, const std::string& text, bool unreadable) {
  settings_files_[which] = SettingsFile{true, unreadable, text};
}

const char* SimPlatform::settings_file_path(std::int16_t which) {
  return which == SETTINGS_SYSTEM_FILE ? kSystemSettingsPath : kUserSettingsPath;
}

std::int16_t SimPlatform::settings_file_read(std::int16_t which, char* text, std::size_t capacity,
                                             std::size_t* length, const char** reason) {
  *length = 0;
  const SettingsFile& file = settings_files_[which];
  if (!file.there) return SETTINGS_FILE_MISSING;
  // A file too large for the room fails as a whole instead of being cut, so the program never
  // works with half a setting. On success no zero byte is added; *length tells where the text
  // ends.
  if (file.unreadable || file.text.size() > capacity) {
    *reason = file.unreadable ? "Permission denied" : "larger than the room for it";
    return SETTINGS_FILE_FAILED;
  }
  file.text.copy(text, file.text.size());
  *length = file.text.size();
  return SETTINGS_FILE_READ;
}

std::int16_t SimPlatform::port_stable_name(const char* device, char* name, std::size_t capacity) {
  if (capacity == 0) return -1;
  name[0] = '\0';
  if (port_list_ == nullptr) return -1;
  for (int i = 0; i < port_list_->port_count; ++i) {
    const port_entry& port = port_list_->ports[i];
    const std::string by_id = port.by_id;
    if (device != std::string(port.device) || by_id.empty()) continue;
    // The name needs room for its zero byte too: 20 characters need a capacity of 21. A name that
    // does not fit is refused with name left empty, not shortened to one that names no device.
    if (by_id.size() >= capacity) return -1;
    by_id.copy(name, by_id.size());
    name[by_id.size()] = '\0';
    return 0;
  }
  return -1;
}

std::int16_t SimPlatform::port_list_read(port_list* list) {
  *list = port_list_ != nullptr ? *port_list_ : port_list{};
  return port_list_result_;
}

std::int16_t SimPlatform::host_name(char* name, std::size_t capacity) {
  if (capacity == 0) return -1;
  // Unlike port_stable_name this one shortens: a capacity of 8 keeps the first 7 characters and
  // the zero byte.
  std::size_t length = std::min(host_name_.size(), capacity - 1);
  host_name_.copy(name, length);
  name[length] = '\0';
  return host_name_.empty() ? -1 : 0;
}

std::int16_t SimPlatform::store_append(const char* path, const char* line, std::size_t length,
                                       const char** reason) {
  if (!append_failure_.empty()) {
    *reason = append_failure_.c_str();
    return STORE_FAILED;
  }
  // The write takes the place of the exit at once's line.
  exit_log_spent_ = true;
  // Stored before a scripted exit at once, which then finds exit_log_spent_ set and adds no line
  // of its own. A failed append returns earlier and leaves the exit's line available.
  appended_[path].emplace_back(line, length);
  if (exit_at_once_after_append_) exit_at_once();
  return STORE_OK;
}

// Gives the moment a wait really ends: not before now_, and with until_abort no later than the
// request. A request long past gives now_, so the wait ends at once instead of going back in time.
Time SimPlatform::wait_end(Time end, bool until_abort) const {
  Time until = std::max(now_, end);
  if (until_abort) {
    // The request falls due at its time (a signal's or a deadline's), or when the device
    // vanishes.
    Time request = vanished_ ? abort_due() : std::min(abort_due(), vanish_at_);
    until = std::min(until, std::max(now_, request));
  }
  return until;
}

void SimPlatform::wait_ticks(std::int16_t n, bool until_abort) {
  advance_to(wait_end((tick() + n) * kTick, until_abort));
}

std::int64_t SimPlatform::clock_utc_seconds() { return utc_at_start_ + now_ / kUnitsPerSecond; }

std::int16_t SimPlatform::store_make_folder(const char* path, const char** reason) {
  if (!store_failure_.empty()) {
    *reason = store_failure_.c_str();
    return STORE_FAILED;
  }
  if (folders_before_failure_ >= 0 &&
      static_cast<int>(folders_made_.size()) >= folders_before_failure_) {
    *reason = folder_failure_.c_str();
    return STORE_FAILED;
  }
  folders_made_.push_back(path);
  return STORE_OK;
}

std::int16_t SimPlatform::store_check(const char* /*path*/, const char** reason) {
  if (!store_failure_.empty()) {
    *reason = store_failure_.c_str();
    return STORE_FAILED;
  }
  return STORE_OK;
}

// Each attempt is kept in saves_ with its result, failed ones included, along with the number of
// line changes so far, which tells what the lines had done before the save. An existing file is
// left untouched unless replace is set.
std::int16_t SimPlatform::store_save(const char* path, const std::uint8_t* bytes,
                                     std::size_t length, std::int16_t replace,
                                     const char** reason) {
  StoreSave save{now_,         signals_.size(),
                 path,         std::vector<std::uint8_t>(bytes, bytes + length),
                 replace != 0, STORE_OK};
  if (!store_failure_.empty() || !save_failure_.empty()) {
    *reason = !store_failure_.empty() ? store_failure_.c_str() : save_failure_.c_str();
    save.result = STORE_FAILED;
  } else if (replace == 0 && stored_files_.count(path) != 0) {
    save.result = STORE_EXISTS;
  } else {
    stored_files_[path] = save.bytes;
  }
  saves_.push_back(save);
  return save.result;
}

void SimPlatform::console_write(const char* bytes, std::size_t length) {
  console_.append(bytes, length);
  while (length > 0) {
    // Set only when a piece begins, so text written in several calls gets the time of its first
    // part.
    if (console_piece_.length == 0) console_piece_time_ = now_;
    bool ended = false;
    const std::size_t taken = trace_console_take(
        console_piece_, bytes, length, now_ * 1000000000 / kUnitsPerSecond, now_ / kTick, &ended);
    if (ended) {
      char line[TRACE_LINE_SIZE];
      const std::size_t line_length = trace_format_console(line, sizeof line, console_piece_);
      trace_events_.push_back({console_piece_time_, "", std::string(line, line_length)});
    }
    bytes += taken;
    length -= taken;
  }
}

void SimPlatform::trace_hide(const char* bytes, std::size_t length) {
  hidden_.assign(bytes, length);
}

// Builds the text anew from the records and changes nothing, so it can be called at any point of a
// run. The lines are sorted before they are formatted, as the namer and the RTS and DTR levels
// carry over from line to line.
std::string SimPlatform::trace() const {
  // Every line with its time and an order among lines of the same time, as the program
  // made them happen: bytes received then (the program acts on them after), then opens,
  // closes, keystrokes and the console's texts in the order the program gave them, then
  // bytes sent, then line changes. The protocol's names follow the lines in that order.
  enum Kind { kText, kBytes, kChange };
  struct Line {
    Time time;
    int order;
    std::size_t sequence;
    Kind kind;
    std::string text;                 // kText: the whole line
    std::vector<std::uint8_t> bytes;  // kBytes
    std::vector<bool> hidden;
    bool sent = false;
    std::int64_t tick = 0;
    const SignalChange* change = nullptr;  // kChange
  };
  std::vector<Line> lines;
  auto nanoseconds = [](Time t) { return t * 1000000000 / kUnitsPerSecond; };
  std::vector<char> buffer(TRACE_LINE_SIZE);
  auto add_event = [&](const TraceEvent& event) {
    std::string text = event.line;
    if (text.empty()) {
      std::size_t length = trace_format_text(buffer.data(), buffer.size(), nanoseconds(event.time),
                                             event.time / kTick, event.text.c_str());
      text.assign(buffer.data(), length);
    }
    lines.push_back({event.time, 1, lines.size(), kText, text, {}, {}, false, 0, nullptr});
  };
  for (const TraceEvent& event : trace_events_) add_event(event);
  if (console_piece_.length > 0) {  // a piece the run left without its end
    TraceConsole piece = console_piece_;
    char line[TRACE_LINE_SIZE];
    const std::size_t length = trace_format_console(line, sizeof line, piece);
    add_event({console_piece_time_, "", std::string(line, length)});
  }
  for (const SignalChange& change : signals_) {
    lines.push_back({change.time, 3, lines.size(), kChange, "", {}, {}, false, 0, &change});
  }
  // The hidden bytes: every occurrence in the whole stream sent.
  std::vector<std::uint8_t> sent_bytes;
  for (const LineByte& b : sent_) sent_bytes.push_back(b.byte);
  std::vector<bool> masked(sent_bytes.size(), false);
  if (!hidden_.empty()) {
    // Going on one byte after each match also finds overlapping ones: a hidden text of two equal
    // bytes masks all three of a run of three.
    for (auto at = sent_bytes.begin(); (at = std::search(at, sent_bytes.end(), hidden_.begin(),
                                                         hidden_.end())) != sent_bytes.end();
         ++at) {
      std::fill_n(masked.begin() + (at - sent_bytes.begin()), hidden_.size(), true);
    }
  }
  // Bytes that followed each other on the line without a gap are one group.
  auto add_groups = [&](const std::vector<LineByte>& stream, bool sent) {
    // At 1243 units a byte, arrivals at 1243, 2486 and 3729 form one group and one at 6000 starts
    // the next. The group bears the time of its first byte.
    const Time gap = byte_time_ > 0 ? byte_time_ : 1;
    for (std::size_t first = 0; first < stream.size();) {
      std::size_t end = first + 1;
      while (end < stream.size() && stream[end].time - stream[end - 1].time <= gap) ++end;
      Line line{stream[first].time, sent ? 2 : 0, lines.size(), kBytes, "", {}, {}, sent,
                stream[first].tick, nullptr};
      for (std::size_t i = first; i < end; ++i) {
        line.bytes.push_back(stream[i].byte);
        line.hidden.push_back(sent && masked[i]);
      }
      lines.push_back(std::move(line));
      first = end;
    }
  };
  add_groups(sent_, true);
  add_groups(received_, false);
  // std::sort does not keep equal elements in order, so the sequence number decides between lines
  // of the same time and order.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return std::tie(a.time, a.order, a.sequence) < std::tie(b.time, b.order, b.sequence);
  });

  char header[512];
  std::string trace(
      header, trace_format_header_start(header, sizeof header, RADPROG_VERSION, utc_at_start_));
  std::vector<std::string> header_lines = {"command line: " + command_line_};
  header_lines.insert(header_lines.end(), header_lines_.begin(), header_lines_.end());
  if (!header_port_.empty()) header_lines.push_back(header_port_);
  for (const std::string& text : header_lines) {
    trace.append(header, trace_format_header(header, sizeof header, text.c_str()));
  }
  TraceNamer namer;
  bool rts = false;
  bool dtr = false;
  for (const Line& line : lines) {
    if (line.kind == kText) {
      trace += line.text;
    } else if (line.kind == kChange) {
      const SignalChange& change = *line.change;
      std::size_t length = 0;
      if (change.signal == Signal::kBreak) {
        length = trace_format_text(buffer.data(), buffer.size(), nanoseconds(change.time),
                                   change.tick, change.level ? "BREAK on" : "BREAK off");
      } else {
        (change.signal == Signal::kRts ? rts : dtr) = change.level;
        trace_namer_lines(namer, rts, dtr);
        length = trace_format_line_change(
            buffer.data(), buffer.size(), nanoseconds(change.time), change.tick,
            change.signal == Signal::kRts ? "RTS" : "DTR", change.level, rts, dtr);
      }
      trace.append(buffer.data(), length);
    } else {
      // std::vector<bool> packs its values and has no plain bool array to hand over, hence the
      // copy.
      std::unique_ptr<bool[]> hidden(new bool[line.bytes.size()]);
      for (std::size_t i = 0; i < line.bytes.size(); ++i) hidden[i] = line.hidden[i];
      char name[TRACE_NAME_SIZE];
      if (line.sent) {
        trace_name_sent(namer, line.bytes.data(), hidden.get(), line.bytes.size(), name);
      } else {
        trace_name_received(namer, line.bytes.data(), line.bytes.size(), name);
      }
      std::vector<char> text(trace_bytes_line_size(line.bytes.size()));
      std::size_t length =
          trace_format_bytes(text.data(), text.size(), nanoseconds(line.time), line.tick, line.sent,
                             line.bytes.data(), hidden.get(), line.bytes.size(), name);
      trace.append(text.data(), length);
    }
  }
  return trace;
}

void SimPlatform::note_write(const char* bytes, std::size_t length) {
  notes_.append(bytes, length);
}

// Throws instead of ending the process, so the simulation around the program goes on and can look
// at the result.
void SimPlatform::program_exit(int code) { throw ProgramExit{code}; }

}  // namespace sim
