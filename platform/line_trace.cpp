// The line trace's format and the hiding of the access code.
#include "platform/line_trace.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
// Byte lines pad their hex column to this many bytes so that short groups line up.
constexpr std::size_t HEX_COLUMN_BYTES = 8;

bool printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

std::size_t finish(std::size_t size, int length) {
  if (length < 0) return 0;
  return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

// Text built without the C library's formatting, so that a signal handler may build it:
// parts and numbers appended while they fit, one byte always left for a terminating zero.
struct Text {
  char* out;
  std::size_t size;
  std::size_t length = 0;

  void put(char c) {
    if (length + 1 < size) out[length++] = c;
  }
  void add(const char* part) {
    for (; *part != '\0'; ++part) put(*part);
  }
  // `value` (not negative) right-aligned in `width` places, padded with `pad`.
  void number(std::int64_t value, int width, char pad = ' ') {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < static_cast<int>(sizeof digits));
    for (int i = count; i < width; ++i) put(pad);
    while (count > 0) put(digits[--count]);
  }
  std::size_t end() {
    if (size > 0) out[length] = '\0';
    return length;
  }
};

}  // namespace

void trace_mask_set(TraceMask& mask, const std::uint8_t* bytes, std::size_t length) {
  if (length > TRACE_HIDDEN_MAX) length = TRACE_HIDDEN_MAX;
  std::memcpy(mask.hidden, bytes, length);
  mask.hidden_length = length;
  mask.recent_count = 0;
}

void trace_mask_queue(TraceMask& mask, std::uint8_t byte) {
  ++mask.queued;
  const std::size_t length = mask.hidden_length;
  if (length == 0) return;
  if (mask.recent_count == length) {
    std::memmove(mask.recent, mask.recent + 1, length - 1);
    --mask.recent_count;
  }
  mask.recent[mask.recent_count++] = byte;
  if (mask.recent_count == length && std::memcmp(mask.recent, mask.hidden, length) == 0) {
    mask.range_from[mask.next_range] = mask.queued - static_cast<std::int64_t>(length);
    mask.range_to[mask.next_range] = mask.queued;
    mask.next_range = (mask.next_range + 1) % TraceMask::RANGES;
  }
}

void trace_mask_drop(TraceMask& mask) {
  for (int i = 0; i < TraceMask::RANGES; ++i) {
    if (mask.range_to[i] > mask.taken) mask.range_to[i] = mask.taken;
  }
  mask.queued = mask.taken;
  mask.recent_count = 0;
}

bool trace_mask_take(TraceMask& mask) {
  const std::int64_t position = mask.taken++;
  for (int i = 0; i < TraceMask::RANGES; ++i) {
    if (position >= mask.range_from[i] && position < mask.range_to[i]) return true;
  }
  return false;
}

std::size_t trace_format_time(char* out, std::size_t size, std::int64_t nanoseconds,
                              std::int64_t tick) {
  const std::int64_t microseconds = nanoseconds / 1000;
  Text text{out, size};
  text.number(microseconds / 1000, 9);
  text.add(".");
  text.number(microseconds % 1000, 3, '0');
  text.add(" ms ");
  text.number(tick, 6);
  text.add(" ticks  ");
  return text.end();
}

std::size_t trace_format_bytes(char* out, std::size_t size, std::int64_t nanoseconds,
                               std::int64_t tick, bool sent, const std::uint8_t* bytes,
                               const bool* hidden, std::size_t count) {
  if (size < trace_bytes_line_size(count)) return 0;
  std::size_t at = trace_format_time(out, size, nanoseconds, tick);
  out[at++] = sent ? '-' : '<';
  out[at++] = sent ? '>' : '-';
  const std::size_t hex_at = at;
  const std::size_t columns = count > HEX_COLUMN_BYTES ? count : HEX_COLUMN_BYTES;
  std::size_t text_at = hex_at + 3 * columns + 2;
  std::memset(out + hex_at, ' ', text_at - hex_at);
  out[text_at - 1] = '|';
  for (std::size_t i = 0; i < count; ++i) {
    const bool masked = hidden != nullptr && hidden[i];
    const std::uint8_t byte = bytes[i];
    out[hex_at + 3 * i + 1] = masked ? '*' : HEX_DIGITS[byte >> 4];
    out[hex_at + 3 * i + 2] = masked ? '*' : HEX_DIGITS[byte & 0x0F];
    out[text_at + i] = masked ? '*' : printable(byte) ? static_cast<char>(byte) : '.';
  }
  at = text_at + count;
  out[at++] = '|';
  out[at++] = '\n';
  return at;
}

const char* trace_vpp_state(bool rts, bool dtr) {
  if (rts && dtr) return "off";
  if (!rts && !dtr) return "on";
  return "undefined";
}

std::size_t trace_format_line_change(char* out, std::size_t size, std::int64_t nanoseconds,
                                     std::int64_t tick, const char* line, bool level, bool rts,
                                     bool dtr) {
  std::size_t at = trace_format_time(out, size, nanoseconds, tick);
  Text text{out + at, size - at};
  text.add(line);
  text.add(level ? " on  -> Vpp " : " off -> Vpp ");
  text.add(trace_vpp_state(rts, dtr));
  text.add(rts ? " (RTS on, DTR " : " (RTS off, DTR ");
  text.add(dtr ? "on)\n" : "off)\n");
  return at + text.end();
}

std::size_t trace_format_text(char* out, std::size_t size, std::int64_t nanoseconds,
                              std::int64_t tick, const char* text) {
  std::size_t at = trace_format_time(out, size, nanoseconds, tick);
  return at + finish(size - at, std::snprintf(out + at, size - at, "%s\n", text));
}

void trace_key_text(char (&text)[32], std::int16_t keystroke) {
  const unsigned code = static_cast<std::uint16_t>(keystroke);
  if (code > 0xFF) {
    std::snprintf(text, sizeof text, "KEY %04X", code);
  } else {
    std::snprintf(text, sizeof text, "KEY %02X |%c|", code,
                  printable(static_cast<std::uint8_t>(code)) ? static_cast<char>(code) : '.');
  }
}
