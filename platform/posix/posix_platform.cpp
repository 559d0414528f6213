// The POSIX platform: the platform interface over the serial ports, the keyboard on
// standard input, the tick clock, standard output and standard error.
#include "platform/posix/posix_platform.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/posix/console.h"
#include "platform/posix/guardian.h"
#include "platform/posix/keyboard.h"
#include "platform/posix/line_trace_writer.h"
#include "platform/posix/personality_store.h"
#include "platform/posix/port_list_reader.h"
#include "platform/posix/settings_files.h"
#include "platform/posix/serial_ports.h"
#include "platform/posix/signals.h"
#include "platform/posix/tick_clock.h"

namespace {

using namespace posix_detail;

// Connects the program's platform interface to the POSIX helpers for serial ports, keyboard,
// clock, trace, console and files. Key and console calls first run a service step, so serial work
// moves on while the program polls keys or prints. The object itself remembers just two things:
// whether an abort has been traced, and the descriptor of the exit log. One static instance
// exists; install_posix_platform() registers it and then starts the trace, while
// posix_program_start() prepares the console without needing it.
class PosixPlatform final : public Platform {
 public:
  std::int16_t com_open(std::int16_t port, std::int16_t /*mode: always buffered both ways*/,
                        std::int16_t receive_size, std::int16_t transmit_size, std::int32_t rate,
                        std::int16_t parity, std::int16_t stop_bits, std::int16_t data_bits,
                        std::int16_t dtr, std::int16_t rts) override {
    std::int16_t result =
        port_open(port, receive_size, transmit_size, rate, parity, stop_bits, data_bits, dtr, rts);
    // Only a negative result is traced; the caller still gets port_open's own code.
    if (result < 0) trace_open_failed(port);
    return result;
  }
  std::int16_t com_close(std::int16_t port) override { return port_close(port); }
  std::int16_t com_close_all() override { return port_close_all(); }
  std::int16_t com_set_rts(std::int16_t port, std::int16_t level) override {
    return port_set_rts(port, level);
  }
  std::int16_t com_set_dtr(std::int16_t port, std::int16_t level) override {
    return port_set_dtr(port, level);
  }
  std::int16_t com_clear(std::int16_t port, std::int16_t which) override {
    return port_clear(port, which);
  }
  std::int16_t com_send(std::int16_t port, std::uint8_t byte) override {
    return port_send(port, byte);
  }
  std::int16_t com_receive(std::int16_t port) override { return port_receive(port); }
  std::int16_t com_receive_timed(std::int16_t port, std::int16_t ticks, bool until_abort) override {
    return port_receive_timed(port, ticks, until_abort);
  }
  std::int16_t com_rx_empty(std::int16_t port) override { return port_rx_empty(port); }
  std::int16_t com_tx_empty(std::int16_t port) override { return port_tx_empty(port); }
  std::int16_t com_break(std::int16_t port, std::int16_t ticks, bool until_abort) override {
    return port_break(port, ticks, until_abort);
  }
  std::int16_t com_input_lines(std::int16_t port) override { return port_input_lines(port); }
  std::int16_t com_breaks_received(std::int16_t port) override {
    return port_breaks_received(port);
  }

  std::int16_t key_pressed() override {
    // Whichever branch runs, it comes before the count is read, so a keystroke it brings in is
    // seen by this same call.
    if (polled_just_now()) {
      service_pending();
    } else {
      service(0);
    }
    return keyboard_count() > 0 ? 1 : 0;
  }

  std::int16_t key_waiting() override {
    service(0);
    // Gives the number of keystrokes held, not the 0 or 1 of key_pressed(), and does a service(0)
    // on each call.
    return static_cast<std::int16_t>(keyboard_count());
  }

  // Waits for a keystroke when none is there, as a keyboard read does; an abort request,
  // or standard input at its end, ends the wait with -1.
  std::int16_t key_read() override {
    service(0);
    for (;;) {
      std::int16_t keystroke = keyboard_take();
      // Taken before the checks below, so a keystroke already queued is still delivered after an
      // abort request or the end of input.
      if (keystroke >= 0) return keystroke;
      if (keyboard_exhausted() || key_abort_requested() != 0) return -1;
      // The deadline is worked out afresh on each pass as the next tick boundary, so the two end
      // conditions are tested again instead of hanging on one unbounded wait.
      service(nth_boundary_after(clock_now(), 1));
    }
  }

  std::int16_t key_abort_requested() override {
    bool requested = posix_detail::abort_requested();
    // The flag is never cleared, so the cause is traced once per run however often this is polled;
    // key_read() comes through here too.
    if (requested && !abort_traced) {
      abort_traced = true;
      trace_abort(abort_cause());
    }
    return requested ? 1 : 0;
  }

  void trace_hide(const char* bytes, std::size_t length) override {
    trace_hide_bytes(bytes, length);
  }
  void trace_header_write(const char* text) override { trace_header_text(text); }
  void trace_begin() override { trace_start(); }

  void key_abort_at(std::int64_t tick, const char* cause) override {
    // A negative tick means no deadline: -1 becomes INT64_MAX, a time the clock does not reach,
    // while 0 is a real tick and is converted.
    set_abort_deadline(tick < 0 ? INT64_MAX : boundary_of(tick), cause);
  }

  const char* key_abort_cause() override { return abort_cause(); }

  const char* com_device(std::int16_t port) override { return port_device(port); }
  std::int16_t com_guarded(std::int16_t port) override { return guardian_ready(port) ? 1 : 0; }

  std::int16_t port_list_read(port_list* list) override { return read_system_port_list(list); }
  std::int16_t port_stable_name(const char* device, char* name, std::size_t capacity) override {
    return read_stable_name(SYSTEM_PORT_ROOTS.dev, device, name, capacity);
  }

  const char* settings_file_path(std::int16_t which) override { return settings_path_of(which); }
  std::int16_t settings_file_read(std::int16_t which, char* text, std::size_t capacity,
                                  std::size_t* length, const char** reason) override {
    // Uses the same lookup as settings_file_path(), so the path shown to the user and the file
    // read agree.
    return read_settings_file(settings_path_of(which), text, capacity, length, reason);
  }

  std::int16_t host_name(char* name, std::size_t capacity) override {
    // With no room even for a terminator nothing may be written, and capacity - 1 below would wrap
    // round to a huge index.
    if (capacity == 0) return -1;
    if (gethostname(name, capacity) != 0) {
      name[0] = '\0';
      return -1;
    }
    // gethostname() may leave a cut-off name without a terminator; with a capacity of 8 this puts
    // one at name[7].
    name[capacity - 1] = '\0';
    return 0;
  }

  std::int16_t store_append(const char* path, const char* line, std::size_t length,
                            const char** reason) override {
    return append_line(path, line, length, reason);
  }

  void wait_ticks(std::int16_t n, bool until_abort) override {
    // A negative count is treated as 0. The wait ends on a tick boundary counted from now, so its
    // length depends on where in a tick it starts.
    sleep_until(nth_boundary_after(clock_now(), n > 0 ? n : 0), until_abort);
  }

  std::int64_t clock_tick_count() override { return tick_at(clock_now()); }

  std::int64_t clock_utc_seconds() override {
    // This is calendar time, which can jump when the system clock is set; measure intervals with
    // the tick count instead.
    return static_cast<std::int64_t>(std::time(nullptr));
  }

  // The store's file system calls are short and touch no port: the ports' bytes move on at
  // the next platform call.
  std::int16_t store_make_folder(const char* path, const char** reason) override {
    return make_folder(path, reason);
  }
  std::int16_t store_check(const char* path, const char** reason) override {
    return check_file(path, reason);
  }
  std::int16_t store_save(const char* path, const std::uint8_t* bytes, std::size_t length,
                          std::int16_t replace, const char** reason) override {
    return save_file(path, bytes, length, replace, reason);
  }

  void console_write(const char* bytes, std::size_t length) override {
    service_pending();
    // The trace gets the bytes before the console does, here and in console_progress(), which
    // differs only in its output function.
    trace_console(bytes, length);
    console_output(bytes, length);
  }

  void console_progress(const char* bytes, std::size_t length) override {
    service_pending();
    trace_console(bytes, length);
    progress_output(bytes, length);
  }

  void note_write(const char* bytes, std::size_t length) override {
    service_pending();
    // Unlike the console writers, this does not pass the bytes to trace_console().
    note_output(bytes, length);
  }

  void console_settle() override {
    service_pending();
    trace_deliver();
    console_deliver();
  }

  // The normal process exit: the atexit handler of the first open closes the ports and
  // puts the terminal back.
  void program_exit(int code) override { std::exit(code); }

  void exit_at_once_account(const exit_account* account) override {
    track_exit_at_once_account(account);
  }

  std::int16_t exit_at_once_log_open(const char* path, const char** reason) override {
    // Hidden from the handler before it is closed.
    track_exit_at_once_log(-1);
    if (exit_log_fd >= 0) close(exit_log_fd);
    // Reset at once, so that after a null path or a failed open the next call does not close a
    // descriptor number that may by then belong to something else.
    exit_log_fd = -1;
    // A null path just ends the current log and counts as success.
    if (path == nullptr) return STORE_OK;
    exit_log_fd = open_log(path, reason);
    if (exit_log_fd < 0) return STORE_FAILED;
    // The handler learns of the descriptor only once the log is open; on failure it keeps the -1
    // set above.
    track_exit_at_once_log(exit_log_fd);
    return STORE_OK;
  }

 private:
  bool abort_traced = false;
  // Owned by this object, with -1 for no log; replaced only through exit_at_once_log_open().
  int exit_log_fd = -1;
};

PosixPlatform platform;

}  // namespace

void install_posix_platform() {
  // The object has static storage, so the pointer handed over stays valid until the process exits.
  platform_install(&platform);
  trace_start();
}

void posix_program_start(const char* name) {
  // Set before console_start(), so that the name is already in place while it runs.
  program_name = name;
  console_start();
}
