// The simulated platform: the program's serial, keyboard, clock and console operations in
// virtual time, over a line to a Radio. Time moves only in waits and in polls that find
// nothing, straight to the next event (a byte arriving, a keystroke, a tick boundary, the
// radio's own work), so a two-minute flashing runs in milliseconds and every run is the
// same. Everything a radio and a user would see is recorded.
#ifndef RADPROG_SIM_SIM_PLATFORM_H
#define RADPROG_SIM_SIM_PLATFORM_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/line_trace.h"
#include "platform/platform.h"
#include "sim/radio.h"

namespace sim {

// A byte that crossed the line, at the time its stop bit ended. A byte the host sent also
// carries the time the program queued it (com_send); for a received byte that is unused.
struct LineByte {
  Time time;
  std::int64_t tick;
  std::uint8_t byte;
  Time queued = 0;
  std::int64_t queued_tick = 0;
};

enum class Signal { kRts, kDtr, kBreak };

// A change of RTS, DTR or the break, as the host made it.
struct SignalChange {
  Time time;
  std::int64_t tick;
  Signal signal;
  bool level;
};

// One call of store_save: what the program asked for and what it got.
struct StoreSave {
  Time time;
  std::size_t signals_before;  // how many entries signals() held at the call
  std::string path;
  std::vector<std::uint8_t> bytes;
  bool replace;
  std::int16_t result;  // STORE_OK, STORE_EXISTS or STORE_FAILED
};

// The wall clock at virtual time 0 unless a test sets another: 2026-12-21 11:30:00 UTC.
constexpr std::int64_t kDefaultUtcAtStart = 1797852600;

// The simulated program exit: thrown by program_exit, caught by whoever runs the program
// (sim/program_runner.h).
struct ProgramExit {
  int code;
};

// Exit code recorded when a run passed the time limit (it is stopped there).
constexpr int kTimedOut = -1000;

// A keystroke stream: how many keystrokes wait at every moment, and how many a run may
// take from it before it counts as hung.
constexpr int kStreamWaiting = 4096;
constexpr int kStreamLimit = 1000000;

// A scripted keystroke: when it was pressed, and when the program took it (kNever: never).
struct Keystroke {
  Time pressed;
  Time taken;
};

// The operations keep the contracts of platform/platform.h's headers; in the simulation
// they also:
// - com_close: lets the bytes still queued leave first, in virtual time, as a real port's
//   close drains them (not after the device vanished).
// - an abort request and a vanished device each write their one line to notes() when they
//   fall due, in the shapes the POSIX platform uses.
// - com_open: take any port 0-3 (the radio hangs on the one opened); refuse a second open
//   while open, after refuse_open(true) and once the device has vanished.
// - com_set_rts, com_set_dtr: record every call in signals(), changed level or not.
// - com_rx_empty, com_tx_empty: when they would answer "nothing yet", move time to the next
//   event (a byte ending on the line, a radio timer, a keystroke or abort falling due, the
//   next tick boundary) and answer for then; with a keystroke already waiting they answer
//   at once, as a real wait on the keyboard would end at once.
// - key_read with no keystroke due: waits for the next scripted one, and returns -1 when
//   the abort request is raised first (or already was); with none ever to come it runs
//   into the time limit (returns -1 when there is none).
// - after the device vanished: sends are dropped, receives are empty, line changes and
//   breaks are recorded but do not reach the radio, com_close still succeeds.
// - the store keeps its files in memory (stored_files()), never on the disk, records every
//   save and every folder made, and takes any folder as there.
// - com_input_lines, com_breaks_received: what the radio's input_lines and breaks_sent
//   give; COM_NOT_SEEN where those answer -1, after the device vanished, and on a port
//   that is not open.
// - clock_utc_seconds: the wall clock at virtual time 0 plus the whole seconds since.
// Operations on a port that is not open return -1 (sends, line levels) or COM_NO_DATA
// (receives) and record nothing.
class SimPlatform final : public Platform {
 public:
  explicit SimPlatform(Radio& radio);

  // Set-up, before the run.
  void press_key_at(Time t, std::int16_t code = 'x');  // a scripted keystroke
  // A scripted keystroke pressed the moment the program takes the n-th byte it receives
  // (counting from 1 over the run): it waits before the program's next step, as a key
  // typed while the program handles a reply.
  void press_key_on_byte_taken(std::size_t n, std::int16_t code = 'x');
  // From t on, an endless stream of keystrokes, as `yes | radprog` gives: kStreamWaiting
  // of them wait at every moment, the stream filling up what is taken. A run that takes
  // kStreamLimit of them has hung in a loop over the keyboard (kTimedOut).
  void stream_keys_from(Time t);
  void refuse_open(bool refuse);  // com_open fails as with no UART
  // com_guarded answers 0: nothing stands by the port, as on POSIX when no guardian could
  // be started.
  void run_unguarded() { guarded_ = false; }
  // An abort request (a signal) is raised at t; standard error names it as the POSIX
  // platform does a signal: "radprog: <cause>: ending the run".
  void abort_at(Time t, const std::string& cause = "SIGTERM");
  void vanish_at(Time t);  // the serial device disappears at t (a USB adapter pulled)
  // A second signal at t, SIGTERM after the SIGINT of abort_at: the exit at once, as the
  // POSIX platform's handler makes it (RTS and DTR on, its line, the run's account kept
  // ready and the two signals, exit code 143), from inside whatever the program waits in.
  void exit_at_once_at(Time t) { exit_at_once_at_ = t; }
  // The exit at once comes as soon as a store_append has written its line: the second
  // signal just after the end's own log line.
  void exit_at_once_after_append() { exit_at_once_after_append_ = true; }
  // The exit at once comes as the program sets RTS off (Vpp on), before the change: the
  // second signal where no wait has begun since the record last changed.
  void exit_at_once_at_rts_off() { exit_at_once_at_rts_off_ = true; }
  void set_time_limit(Time limit);  // a run still going at `limit` is stopped (kTimedOut)
  void fail_store(const std::string& reason);  // every store operation fails with `reason`
  void fail_saves(const std::string& reason);  // store_save alone fails (a full disk)
  // store_make_folder fails with `reason` from its (`made` + 1)-th call on: a folder that was
  // fine at the start and is not by the time the copy is saved.
  void fail_folders_after(int made, const std::string& reason);
  void put_stored_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
  void set_utc_at_start(std::int64_t seconds);
  // Every store_append fails with `reason`; the other store operations are not touched.
  void fail_append(const std::string& reason);
  // The machine's ports as port_list_read gives them; without it, a machine with none. A
  // result of -1 stands for a machine whose system shows no ports.
  void set_port_list(const port_list& list, std::int16_t result = 0);
  // A configuration file (SETTINGS_SYSTEM_FILE or SETTINGS_USER_FILE) with `text`; without
  // it, none is there. `unreadable` makes it one that is there but cannot be read.
  void set_settings_file(std::int16_t which, const std::string& text, bool unreadable = false);
  static constexpr const char* kSystemSettingsPath = "/etc/radprog.conf";
  static constexpr const char* kUserSettingsPath = "/home/sim/.config/radprog/radprog.conf";

  // The record.
  const std::string& console() const { return console_; }      // standard output
  const std::string& notes() const { return notes_; }          // standard error
  const std::vector<LineByte>& sent() const { return sent_; }  // host -> radio
  // Every byte the program handed to com_send, at that moment (time and tick), whether it
  // then reached the line or was dropped (a full buffer, com_clear, a vanished device).
  const std::vector<LineByte>& queued() const { return queued_; }
  // The scripted keystrokes in the order pressed, and the stream's start (kNever: none).
  const std::vector<Keystroke>& keystroke_log() const { return keystroke_log_; }
  Time stream_from() const { return stream_from_; }
  // When the abort request was raised (a signal or the vanishing), kNever when not.
  Time abort_time() const { return abort_due(); }
  const std::vector<LineByte>& received() const { return received_; }  // radio -> host
  const std::vector<SignalChange>& signals() const { return signals_; }
  bool rts() const { return rts_; }
  bool dtr() const { return dtr_; }
  bool port_open() const { return open_; }
  int open_count() const { return open_count_; }
  int close_count() const { return close_count_; }
  std::int16_t opened_port() const { return opened_port_; }  // -1 before any open
  std::int32_t opened_rate() const { return opened_rate_; }  // the rate actually set
  Time now() const { return now_; }
  std::int64_t tick() const { return now_ / kTick; }
  int keystrokes_taken() const { return keystrokes_taken_; }
  int keystrokes_waiting() const;  // scripted keystrokes due (at <= now) and not yet taken
  std::size_t receive_buffered() const { return rx_.size(); }
  bool close_all_registered() const { return close_all_registered_; }  // by the first open
  Time time_limit() const { return limit_; }
  const std::vector<StoreSave>& saves() const { return saves_; }
  const std::vector<std::string>& folders_made() const { return folders_made_; }
  const std::map<std::string, std::vector<std::uint8_t>>& stored_files() const {
    return stored_files_;
  }
  // The lines store_append wrote, by path, in order.
  const std::map<std::string, std::vector<std::string>>& appended() const { return appended_; }
  const std::string& hidden() const { return hidden_; }  // what trace_hide named
  // The record as the POSIX platform's line trace shows a run: the same line format and
  // header, bytes grouped as they followed each other on the line, the hidden bytes masked.
  std::string trace() const;
  // The words after the program's name, for the trace's header (the runner sets them).
  void set_command_line(const std::string& words) { command_line_ = words; }

  // Platform
  std::int16_t com_open(std::int16_t port, std::int16_t mode, std::int16_t receive_size,
                        std::int16_t transmit_size, std::int32_t rate, std::int16_t parity,
                        std::int16_t stop_bits, std::int16_t data_bits, std::int16_t dtr,
                        std::int16_t rts) override;
  std::int16_t com_close(std::int16_t port) override;
  std::int16_t com_close_all() override;
  std::int16_t com_set_rts(std::int16_t port, std::int16_t level) override;
  std::int16_t com_set_dtr(std::int16_t port, std::int16_t level) override;
  std::int16_t com_clear(std::int16_t port, std::int16_t which) override;
  std::int16_t com_send(std::int16_t port, std::uint8_t byte) override;
  std::int16_t com_receive(std::int16_t port) override;
  std::int16_t com_receive_timed(std::int16_t port, std::int16_t ticks, bool until_abort) override;
  std::int16_t com_rx_empty(std::int16_t port) override;
  std::int16_t com_tx_empty(std::int16_t port) override;
  std::int16_t com_break(std::int16_t port, std::int16_t ticks, bool until_abort) override;
  std::int16_t com_input_lines(std::int16_t port) override;
  std::int16_t com_breaks_received(std::int16_t port) override;
  std::int64_t clock_tick_count() override { return tick(); }
  std::int16_t key_pressed() override;
  std::int16_t key_waiting() override;
  std::int16_t key_read() override;
  std::int16_t key_abort_requested() override;
  void key_abort_at(std::int64_t tick, const char* cause) override;
  const char* key_abort_cause() override;
  void wait_ticks(std::int16_t n, bool until_abort) override;
  std::int64_t clock_utc_seconds() override;
  const char* com_device(std::int16_t port) override;
  std::int16_t com_guarded(std::int16_t) override { return guarded_ ? 1 : 0; }
  std::int16_t host_name(char* name, std::size_t capacity) override;
  std::int16_t port_list_read(port_list* list) override;
  std::int16_t port_stable_name(const char* device, char* name, std::size_t capacity) override;
  const char* settings_file_path(std::int16_t which) override;
  std::int16_t settings_file_read(std::int16_t which, char* text, std::size_t capacity,
                                  std::size_t* length, const char** reason) override;
  std::int16_t store_make_folder(const char* path, const char** reason) override;
  std::int16_t store_check(const char* path, const char** reason) override;
  std::int16_t store_save(const char* path, const std::uint8_t* bytes, std::size_t length,
                          std::int16_t replace, const char** reason) override;
  std::int16_t store_append(const char* path, const char* line, std::size_t length,
                            const char** reason) override;
  void console_write(const char* bytes, std::size_t length) override;
  // The console here is a transcript: every progress line is kept, as on a pipe.
  void console_progress(const char* bytes, std::size_t length) override {
    console_write(bytes, length);
  }
  void note_write(const char* bytes, std::size_t length) override;
  // Every console byte reaches the transcript: nothing is ever left to deliver.
  void console_settle() override {}
  void trace_hide(const char* bytes, std::size_t length) override;
  void trace_header_write(const char* text) override { header_lines_.push_back(text); }
  void trace_begin() override {}
  [[noreturn]] void program_exit(int code) override;
  void exit_at_once_account(const exit_account* account) override { exit_account_ = account; }
  // The run log opened for an exit at once: the path, "" when none is open. The open fails
  // as store_append does under fail_append.
  std::int16_t exit_at_once_log_open(const char* path, const char** reason) override;
  const std::string& exit_at_once_log() const { return exit_log_path_; }
  // What an exit at once would write of the run's account on standard error now.
  std::string exit_at_once_text() const {
    return exit_account_ == nullptr ? "" : std::string(exit_account_->text, exit_account_->length);
  }

  // Runs the line and the radio up to time t (events due at t included) and sets the time
  // to t (never back). Throws ProgramExit{kTimedOut} at the time limit when t lies past it.
  void advance_to(Time t);

 private:
  bool port_ok(std::int16_t port) const;
  Time next_line_event() const;  // the next byte end, radio event or vanishing; kNever if none
  Time next_poll_event() const;  // that, a keystroke or abort falling due, or the next tick
  void run_events(Time t);
  void idle();  // a poll that found nothing: on to the next event
  void start_tx();
  void pump_rx();
  void land_waiting_byte();
  void set_line(Signal signal, bool level);
  void vanish();
  void record_signal(Signal signal, bool level);
  Time abort_due() const { return std::min(abort_at_, give_up_at_); }
  // When a wait that would end at `end` ends: with `until_abort`, no later than the abort
  // request falls due.
  Time wait_end(Time end, bool until_abort) const;
  bool abort_on() const { return now_ >= abort_due(); }
  void note_signal();  // the signal's line, once it has fallen due
  // The exit at once, now: what the POSIX platform's handler writes, then the exit.
  [[noreturn]] void exit_at_once();
  bool scripted_key_due() const { return !keys_.empty() && keys_.front().at <= now_; }
  bool key_due() const { return scripted_key_due() || now_ >= stream_from_; }

  // The implementation's state; see sim_platform.cpp.
  Radio& radio_;
  Time now_ = 0;
  Time limit_ = kNever;
  std::string console_;
  std::string notes_;
  std::string hidden_;
  struct TraceEvent {  // opens, closes, keystrokes and the console's pieces, for trace()
    Time time;
    std::string text;
    std::string line;  // a whole line already formatted (a console piece)
  };
  std::vector<TraceEvent> trace_events_;
  TraceConsole console_piece_;
  Time console_piece_time_ = 0;
  std::vector<std::string> header_lines_;
  std::string header_port_;  // the first open's port, device and rate
  std::string command_line_;
  bool abort_traced_ = false;
  std::vector<LineByte> sent_;
  std::vector<LineByte> queued_;
  std::vector<LineByte> received_;
  std::vector<SignalChange> signals_;
  struct QueuedByte {
    std::uint8_t byte;
    Time queued;
  };
  std::deque<QueuedByte> tx_;    // transmit buffer
  std::deque<std::uint8_t> rx_;  // receive buffer
  std::size_t tx_capacity_ = 0;
  std::size_t rx_capacity_ = 0;
  bool open_ = false;
  bool refuse_open_ = false;
  bool rts_ = false;
  bool dtr_ = false;
  bool close_all_registered_ = false;
  int open_count_ = 0;
  int close_count_ = 0;
  std::int16_t opened_port_ = -1;
  std::int32_t opened_rate_ = 0;
  Time byte_time_ = 0;
  // The byte on the wire each way, if any, and when its stop bit ends.
  bool tx_busy_ = false;
  std::uint8_t tx_byte_ = 0;
  Time tx_queued_ = 0;
  Time tx_done_ = 0;
  bool rx_busy_ = false;
  std::uint8_t rx_byte_ = 0;
  Time rx_done_ = 0;
  bool rx_waiting_ = false;      // the byte on the line has ended but the receive buffer is full
  Time radio_advanced_to_ = -1;  // the radio has run its work due up to here
  int idle_polls_without_time_ = 0;
  struct Key {
    Time at;
    std::int16_t code;
    std::size_t log_index;  // its entry in keystroke_log_
  };
  std::deque<Key> keys_;
  std::size_t bytes_taken_ = 0;
  std::map<std::size_t, std::int16_t> keys_on_byte_taken_;
  std::vector<Keystroke> keystroke_log_;
  int keystrokes_taken_ = 0;
  Time stream_from_ = kNever;
  int stream_taken_ = 0;
  Time abort_at_ = kNever;   // the first abort request, by a signal or the vanishing
  Time signal_at_ = kNever;  // the scripted signal, and what its line names
  std::string signal_cause_;
  bool signal_noted_ = false;
  Time give_up_at_ = kNever;  // key_abort_at's deadline
  Time exit_at_once_at_ = kNever;
  const exit_account* exit_account_ = nullptr;
  bool exit_at_once_after_append_ = false;
  bool exit_at_once_at_rts_off_ = false;
  std::string exit_log_path_;
  bool exit_log_spent_ = false;  // a store_append wrote the run's line
  std::string give_up_cause_;
  bool give_up_noted_ = false;
  std::string abort_cause_;  // key_abort_cause's text
  std::string append_failure_;
  std::map<std::string, std::vector<std::string>> appended_;
  std::string host_name_ = "bench-sim";
  std::unique_ptr<port_list> port_list_;  // null: no ports
  std::int16_t port_list_result_ = 0;
  struct SettingsFile {
    bool there = false;
    bool unreadable = false;
    std::string text;
  };
  SettingsFile settings_files_[SETTINGS_FILE_COUNT];
  std::string device_;
  bool guarded_ = true;
  Time vanish_at_ = kNever;
  bool vanished_ = false;
  std::int64_t utc_at_start_ = kDefaultUtcAtStart;
  std::string store_failure_;        // empty: the store works
  std::string save_failure_;         // empty: saves work
  int folders_before_failure_ = -1;  // -1: folders never fail on their own
  std::string folder_failure_;
  std::vector<StoreSave> saves_;
  std::vector<std::string> folders_made_;
  std::map<std::string, std::vector<std::uint8_t>> stored_files_;
};

}  // namespace sim

#endif
