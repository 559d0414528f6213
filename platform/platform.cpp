// The free platform functions: each forwards to the installed Platform, and together they
// carry out the abort request's rule (see keyboard.h) once for every platform.
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* program_name = "radprog";

namespace {

Platform* installed_platform = nullptr;

// The abort request has been taken by key_read, and no operation of another kind has run
// since: it does not wait again until one does.
bool abort_taken = false;

// Every operation other than the keyboard's puts a taken abort request back.
Platform* rearmed() {
  abort_taken = false;
  return installed_platform;
}

// The program has been told of the abort request: a key_ function looked at it once it
// was raised. Until then a wait ends at the request.
bool abort_told = false;

// Whether the abort request is raised; the program is told of it if it is.
bool abort_raised() {
  if (installed_platform->key_abort_requested() == 0) return false;
  abort_told = true;
  return true;
}

bool abort_waiting() { return !abort_taken && abort_raised(); }

// What the program runs as each wait begins (before_each_wait).
void (*wait_preparer)() = nullptr;

Platform* waiting() {
  if (wait_preparer != nullptr) wait_preparer();
  return rearmed();
}

// The last byte written to the console; a line end stands for the start.
char console_last = '\n';

}  // namespace

void platform_install(Platform* platform) {
  installed_platform = platform;
  wait_preparer = nullptr;
  abort_taken = false;
  console_last = '\n';
  abort_told = false;
}

std::int16_t com_open(std::int16_t port, std::int16_t mode, std::int16_t receive_size,
                      std::int16_t transmit_size, std::int32_t rate, std::int16_t parity,
                      std::int16_t stop_bits, std::int16_t data_bits, std::int16_t dtr,
                      std::int16_t rts) {
  return rearmed()->com_open(port, mode, receive_size, transmit_size, rate, parity, stop_bits,
                             data_bits, dtr, rts);
}
std::int16_t com_close(std::int16_t port) { return rearmed()->com_close(port); }
std::int16_t com_close_all() { return rearmed()->com_close_all(); }
std::int16_t com_set_rts(std::int16_t port, std::int16_t level) {
  return rearmed()->com_set_rts(port, level);
}
std::int16_t com_set_dtr(std::int16_t port, std::int16_t level) {
  return rearmed()->com_set_dtr(port, level);
}
std::int16_t com_clear(std::int16_t port, std::int16_t which) {
  return rearmed()->com_clear(port, which);
}
std::int16_t com_send(std::int16_t port, std::uint8_t byte) {
  return rearmed()->com_send(port, byte);
}
std::int16_t com_receive(std::int16_t port) { return rearmed()->com_receive(port); }
std::int16_t com_receive_timed(std::int16_t port, std::int16_t ticks) {
  return waiting()->com_receive_timed(port, ticks, !abort_told);
}
std::int16_t com_rx_empty(std::int16_t port) { return waiting()->com_rx_empty(port); }
std::int16_t com_tx_empty(std::int16_t port) { return waiting()->com_tx_empty(port); }
std::int16_t com_break(std::int16_t port, std::int16_t ticks) {
  return waiting()->com_break(port, ticks, !abort_told);
}
std::int16_t com_input_lines(std::int16_t port) { return rearmed()->com_input_lines(port); }
std::int16_t com_breaks_received(std::int16_t port) { return rearmed()->com_breaks_received(port); }
std::int16_t key_pressed() {
  return (installed_platform->key_pressed() || abort_waiting()) ? 1 : 0;
}

std::int16_t key_waiting() {
  return static_cast<std::int16_t>(installed_platform->key_waiting() + (abort_waiting() ? 1 : 0));
}

std::int16_t key_read() {
  for (;;) {
    // Real keystrokes come first; the abort request stands behind them.
    if (installed_platform->key_pressed()) return installed_platform->key_read();
    if (abort_waiting()) {
      abort_taken = true;
      return KEY_ABORT_REQUEST;
    }
    std::int16_t keystroke = installed_platform->key_read();
    if (keystroke >= 0) return keystroke;
    // Nothing came: the abort request, seen above on the next pass, or no input for ever
    // (an abort request already taken counts as that too).
    if (!abort_waiting()) return 0;
  }
}

std::int16_t key_abort_requested() { return abort_raised() ? 1 : 0; }

void key_abort_at(std::int64_t tick, const char* cause) {
  installed_platform->key_abort_at(tick, cause);
}

const char* key_abort_cause() { return installed_platform->key_abort_cause(); }

void wait_ticks(std::int16_t n) { waiting()->wait_ticks(n, !abort_told); }

std::int64_t clock_tick_count() { return rearmed()->clock_tick_count(); }
const char* com_device(std::int16_t port) { return rearmed()->com_device(port); }
std::int16_t port_list_read(port_list* list) { return rearmed()->port_list_read(list); }
std::int16_t port_stable_name(const char* device, char* name, std::size_t capacity) {
  return rearmed()->port_stable_name(device, name, capacity);
}
std::int16_t com_guarded(std::int16_t port) { return rearmed()->com_guarded(port); }
const char* settings_file_path(std::int16_t which) {
  return rearmed()->settings_file_path(which);
}
std::int16_t settings_file_read(std::int16_t which, char* text, std::size_t capacity,
                                std::size_t* length, const char** reason) {
  return rearmed()->settings_file_read(which, text, capacity, length, reason);
}

std::int16_t host_name(char* name, std::size_t capacity) {
  return rearmed()->host_name(name, capacity);
}

std::int64_t clock_utc_seconds() { return rearmed()->clock_utc_seconds(); }

std::int16_t store_make_folder(const char* path, const char** reason) {
  return rearmed()->store_make_folder(path, reason);
}

std::int16_t store_check(const char* path, const char** reason) {
  return rearmed()->store_check(path, reason);
}

std::int16_t store_save(const char* path, const std::uint8_t* bytes, std::size_t length,
                        std::int16_t replace, const char** reason) {
  return rearmed()->store_save(path, bytes, length, replace, reason);
}

std::int16_t store_append(const char* path, const char* line, std::size_t length,
                          const char** reason) {
  return rearmed()->store_append(path, line, length, reason);
}

void console_write(const char* bytes, std::size_t length) {
  if (length > 0) console_last = bytes[length - 1];
  rearmed()->console_write(bytes, length);
}

void console_progress(const char* bytes, std::size_t length) {
  if (length > 0) console_last = bytes[length - 1];
  rearmed()->console_progress(bytes, length);
}

void console_end_open_line() {
  if (console_last != '\n' && console_last != '\r') console_putc('\n');
}

void trace_begin() { installed_platform->trace_begin(); }

void trace_hide(const char* bytes, std::size_t length) {
  installed_platform->trace_hide(bytes, length);
}

void trace_header_printf(const char* format, ...) {
  char text[CONSOLE_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  int length = console_format_line(text, format, arguments);
  va_end(arguments);
  if (length >= 0) installed_platform->trace_header_write(text);
}

void console_print(const char* text) { console_write(text, std::strlen(text)); }

void console_putc(char c) { console_write(&c, 1); }

int console_format_line(char (&text)[CONSOLE_LINE_SIZE], const char* format,
                        std::va_list arguments) {
  int length = std::vsnprintf(text, sizeof text, format, arguments);
  if (length < 0) return -1;
  return length < static_cast<int>(sizeof text) ? length : static_cast<int>(sizeof text) - 1;
}

void console_printf(const char* format, ...) {
  char text[CONSOLE_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  int length = console_format_line(text, format, arguments);
  va_end(arguments);
  if (length >= 0) console_write(text, static_cast<std::size_t>(length));
}

int note_format_line(char (&text)[CONSOLE_LINE_SIZE], const char* format, std::va_list arguments) {
  // The program's name and ": ", the name cut to a few dozen characters.
  constexpr std::size_t NAME_LIMIT = 40;
  std::size_t name_length = std::strlen(program_name);
  if (name_length > NAME_LIMIT) name_length = NAME_LIMIT;
  const std::size_t prefix_length = name_length + 2;
  char body[CONSOLE_LINE_SIZE];
  int length = console_format_line(body, format, arguments);
  if (length < 0) return -1;
  // The body cut so that the line end always stays.
  const std::size_t room = sizeof text - prefix_length - 1;
  const std::size_t body_length =
      static_cast<std::size_t>(length) < room ? static_cast<std::size_t>(length) : room;
  std::memcpy(text, program_name, name_length);
  std::memcpy(text + name_length, ": ", 2);
  std::memcpy(text + prefix_length, body, body_length);
  std::size_t total = prefix_length + body_length;
  text[total++] = '\n';
  return static_cast<int>(total);
}

void note_printf(const char* format, ...) {
  char text[CONSOLE_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  int length = note_format_line(text, format, arguments);
  va_end(arguments);
  if (length >= 0) rearmed()->note_write(text, static_cast<std::size_t>(length));
}

void console_settle() { rearmed()->console_settle(); }

void note_line_write(const char* line, std::size_t length) { rearmed()->note_write(line, length); }

void exit_at_once_account(const exit_account* account) {
  if (installed_platform != nullptr) installed_platform->exit_at_once_account(account);
}

// It and exit_at_once_account may come before a platform is installed (a run context
// started in a test of one floor): there is then no log to open and nothing to keep.
std::int16_t exit_at_once_log_open(const char* path, const char** reason) {
  if (installed_platform == nullptr) return path == nullptr ? STORE_OK : STORE_FAILED;
  return installed_platform->exit_at_once_log_open(path, reason);
}

void before_each_wait(void (*prepare)()) { wait_preparer = prepare; }

void program_exit(int code) {
  rearmed()->program_exit(code);
  std::abort();  // a platform's exit never returns
}
