// The free platform functions: each forwards to the installed Platform.
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
Platform* installed_platform = nullptr;
}

void platform_install(Platform* platform) { installed_platform = platform; }

std::int16_t com_open(std::int16_t port, std::int16_t mode, std::int16_t receive_size,
                      std::int16_t transmit_size, std::int32_t rate, std::int16_t parity,
                      std::int16_t stop_bits, std::int16_t data_bits, std::int16_t dtr,
                      std::int16_t rts) {
  return installed_platform->com_open(port, mode, receive_size, transmit_size, rate, parity,
                                      stop_bits, data_bits, dtr, rts);
}
std::int16_t com_close(std::int16_t port) { return installed_platform->com_close(port); }
std::int16_t com_close_all() { return installed_platform->com_close_all(); }
std::int16_t com_set_rts(std::int16_t port, std::int16_t level) {
  return installed_platform->com_set_rts(port, level);
}
std::int16_t com_set_dtr(std::int16_t port, std::int16_t level) {
  return installed_platform->com_set_dtr(port, level);
}
std::int16_t com_clear(std::int16_t port, std::int16_t which) {
  return installed_platform->com_clear(port, which);
}
std::int16_t com_send(std::int16_t port, std::uint8_t byte) {
  return installed_platform->com_send(port, byte);
}
std::int16_t com_receive(std::int16_t port) { return installed_platform->com_receive(port); }
std::int16_t com_receive_timed(std::int16_t port, std::int16_t ticks) {
  return installed_platform->com_receive_timed(port, ticks);
}
std::int16_t com_rx_empty(std::int16_t port) { return installed_platform->com_rx_empty(port); }
std::int16_t com_tx_empty(std::int16_t port) { return installed_platform->com_tx_empty(port); }
std::int16_t com_break(std::int16_t port, std::int16_t ticks) {
  return installed_platform->com_break(port, ticks);
}
std::int16_t key_pressed() { return installed_platform->key_pressed(); }
std::int16_t key_read() { return installed_platform->key_read(); }
void wait_ticks(std::int16_t n) { installed_platform->wait_ticks(n); }

void console_write(const char* bytes, std::size_t length) {
  installed_platform->console_write(bytes, length);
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

void program_exit(int code) {
  installed_platform->exit_program(code);
  std::abort();  // a platform's exit never returns
}
