// The line trace's format and the hiding of the access code.
#include "platform/line_trace.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
// Byte lines pad their hex column to this many bytes so that short groups line up.
constexpr std::size_t HEX_COLUMN_BYTES = 8;

// Fixed ASCII bounds, so the result does not change with the locale as isprint's can.
bool printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

// Turns snprintf's result into the number of characters really stored. snprintf reports the length
// it wanted to write, so a 100-character result in a 64-byte buffer counts as 63, and an error
// counts as nothing.
std::size_t finish(std::size_t size, int length) {
  if (length < 0) return 0;
  return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

// Text built without the C library's formatting, so that a signal handler may build it:
// parts and numbers appended while they fit, one byte always left for a terminating zero.
struct Text {
  // Holds no terminating zero until end() is called.
  char* out;
  std::size_t size;
  std::size_t length = 0;

  void put(char c) {
    // Written as length + 1 < size because size - 1 would wrap for a size of 0. Once the text is
    // full, further characters are dropped.
    if (length + 1 < size) out[length++] = c;
  }
  void add(const char* part) {
    for (; *part != '\0'; ++part) put(*part);
  }
  // `value` (not negative) right-aligned in `width` places, padded with `pad`.
  void number(std::int64_t value, int width, char pad = ' ') {
    // An int64 has at most 19 digits, so 24 places are enough. The digits come out lowest first
    // and are put in reverse, and the do loop makes 0 print as "0". Width is a minimum: 7 in three
    // places padded with '0' gives "007", while 12345 keeps its five digits.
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

// Ranges already found are kept, so bytes queued under the former sequence still leave hidden.
// Only the partial match starts afresh.
void trace_mask_set(TraceMask& mask, const std::uint8_t* bytes, std::size_t length) {
  if (length > TRACE_HIDDEN_MAX) length = TRACE_HIDDEN_MAX;
  std::memcpy(mask.hidden, bytes, length);
  mask.hidden_length = length;
  mask.recent_count = 0;
}

void trace_mask_queue(TraceMask& mask, std::uint8_t byte) {
  ++mask.queued;
  // The queued count above advances even with nothing to hide, since positions in the stream must
  // stay in step with taken.
  const std::size_t length = mask.hidden_length;
  if (length == 0) return;
  // Slides the window by one byte, so that it holds the last `length` bytes and the sequence is
  // found at whatever position it starts.
  if (mask.recent_count == length) {
    std::memmove(mask.recent, mask.recent + 1, length - 1);
    --mask.recent_count;
  }
  mask.recent[mask.recent_count++] = byte;
  if (mask.recent_count == length && std::memcmp(mask.recent, mask.hidden, length) == 0) {
    // The byte just queued ends the match, so the range is the last `length` positions: with 7
    // bytes queued and a sequence of 3 it is [4, 7). The ranges form a ring, and a ninth find
    // overwrites the oldest.
    mask.range_from[mask.next_range] = mask.queued - static_cast<std::int64_t>(length);
    mask.range_to[mask.next_range] = mask.queued;
    mask.next_range = (mask.next_range + 1) % TraceMask::RANGES;
  }
}

void trace_mask_drop(TraceMask& mask) {
  for (int i = 0; i < TraceMask::RANGES; ++i) {
    // The dropped positions will be given to the next bytes queued, so ranges must not reach past
    // taken. With 10 bytes taken, [8, 14) becomes [8, 10), and [15, 18) becomes [15, 10), which
    // matches nothing.
    if (mask.range_to[i] > mask.taken) mask.range_to[i] = mask.taken;
  }
  mask.queued = mask.taken;
  mask.recent_count = 0;
}

// Must be called once for each byte that leaves, in order, because the position is merely counted.
// Unused ranges are [0, 0) and match nothing.
bool trace_mask_take(TraceMask& mask) {
  const std::int64_t position = mask.taken++;
  for (int i = 0; i < TraceMask::RANGES; ++i) {
    if (position >= mask.range_from[i] && position < mask.range_to[i]) return true;
  }
  return false;
}

std::size_t trace_format_time(char* out, std::size_t size, std::int64_t nanoseconds,
                              std::int64_t tick) {
  // Cut to whole microseconds, not rounded: 1234567890 ns gives 1234567, printed as "1234.567"
  // after padding. The fraction is padded with zeros, or 5 microseconds would read as .5.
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
                               const bool* hidden, std::size_t count, const char* name) {
  // The hex and text columns below are stored without bounds checks, so a buffer smaller than the
  // full bound is refused outright rather than filled in part.
  if (size < trace_bytes_line_size(count)) return 0;
  // A group of 3 bytes gets 8 columns, one of 40 gets 40 on a single line, and one of 100 gets
  // lines of 32, 32, 32 and 4, the last padded to 32 so that its text column lines up.
  std::size_t columns = count > HEX_COLUMN_BYTES ? count : HEX_COLUMN_BYTES;
  if (count > TRACE_WRAP_AFTER) columns = TRACE_BYTES_PER_LINE;
  std::size_t at = 0;
  std::size_t first = 0;
  // The test stands at the end so that an empty group still gives one line.
  do {
    if (first == 0) {
      at += trace_format_time(out + at, size - at, nanoseconds, tick);
    } else {
      // The time's columns carry the offset of the line's first byte in the group.
      at += finish(size - at, std::snprintf(out + at, size - at, "%25s+%-5zu", "", first));
    }
    const std::size_t here = count - first < columns ? count - first : columns;
    out[at++] = sent ? '-' : '<';
    out[at++] = sent ? '>' : '-';
    const std::size_t hex_at = at;
    // Each byte takes three places, a space and two digits, followed by a space and the bar. With
    // 8 columns the bar is at offset 25 and the text starts at 26.
    const std::size_t text_at = hex_at + 3 * columns + 2;
    // Blanked before the digits are stored, which leaves the separators and the unused columns of
    // a short line as spaces.
    std::memset(out + hex_at, ' ', text_at - hex_at);
    out[text_at - 1] = '|';
    for (std::size_t i = 0; i < here; ++i) {
      const bool masked = hidden != nullptr && hidden[first + i];
      const std::uint8_t byte = bytes[first + i];
      out[hex_at + 3 * i + 1] = masked ? '*' : HEX_DIGITS[byte >> 4];
      out[hex_at + 3 * i + 2] = masked ? '*' : HEX_DIGITS[byte & 0x0F];
      out[text_at + i] = masked ? '*' : printable(byte) ? static_cast<char>(byte) : '.';
    }
    at = text_at + here;
    out[at++] = '|';
    if (first == 0 && name != nullptr && name[0] != '\0') {
      at += finish(size - at, std::snprintf(out + at, size - at, "  %s", name));
    }
    out[at++] = '\n';
    first += here;
  } while (first < count);
  return at;
}

// The last command and its reply count are kept, so a reply that arrives after a line change is
// still named by the command it answers.
void trace_namer_lines(TraceNamer& namer, bool rts, bool dtr) {
  namer.rts = rts;
  namer.dtr = dtr;
}

namespace {

bool starts_with(const std::uint8_t* bytes, std::size_t count, const char* text) {
  const std::size_t length = std::strlen(text);
  return count >= length && std::memcmp(bytes, text, length) == 0;
}

// A group of block writes: "GD", 16, the address (high byte first) and 16 bytes each.
constexpr std::size_t BLOCK_WRITE_SIZE = 21;
bool block_writes(const std::uint8_t* bytes, std::size_t count) {
  // One stray part leaves the whole group unnamed: 40 bytes count as two writes only if both
  // halves begin with the same three bytes.
  if (count == 0 || count % BLOCK_WRITE_SIZE != 0) return false;
  for (std::size_t at = 0; at < count; at += BLOCK_WRITE_SIZE) {
    if (!starts_with(bytes + at, count - at, "GD\x10")) return false;
  }
  return true;
}

}  // namespace

void trace_name_sent(TraceNamer& namer, const std::uint8_t* bytes, const bool* hidden,
                     std::size_t count, char (&name)[TRACE_NAME_SIZE]) {
  name[0] = '\0';
  if (count == 0) return;
  bool all_hidden = hidden != nullptr;
  for (std::size_t i = 0; all_hidden && i < count; ++i) all_hidden = hidden[i];
  TraceCommand command = TRACE_NO_COMMAND;
  if (all_hidden) {
    std::snprintf(name, sizeof name, "access code");
    command = TRACE_ACCESS_CODE;
  } else if (!namer.rts && !namer.dtr) {
    // Vpp on: the loader's commands.
    if (count == 1 && bytes[0] == 0x02) {
      std::snprintf(name, sizeof name, "zero command");
      command = TRACE_LOADER_COMMAND;
    } else if (count == 1 && bytes[0] == 0x01) {
      std::snprintf(name, sizeof name, "erase command");
      command = TRACE_LOADER_COMMAND;
    } else if (bytes[0] == 0x00 && count >= 6 && count == bytes[1] + 6u) {
      std::snprintf(name, sizeof name, "program command: record at %04X, %u data bytes",
                    bytes[2] * 256u + bytes[3], static_cast<unsigned>(bytes[1]));
      command = TRACE_LOADER_COMMAND;
    }
  } else if (count == 1 && bytes[0] == 'U') {
    std::snprintf(name, sizeof name, "wake-up");
    command = TRACE_WAKE;
  } else if (count == 2 && starts_with(bytes, count, "GE")) {
    std::snprintf(name, sizeof name, "identify");
    command = TRACE_IDENTIFY;
  } else if (count == 2 && starts_with(bytes, count, "GA")) {
    std::snprintf(name, sizeof name, "read the personality");
    command = TRACE_READ_ALL;
  } else if (count == 2 && starts_with(bytes, count, "G9")) {
    std::snprintf(name, sizeof name, "back to normal running");
  } else if (block_writes(bytes, count)) {
    const unsigned address = bytes[3] * 256u + bytes[4];
    if (count == BLOCK_WRITE_SIZE) {
      std::snprintf(name, sizeof name, "write block at %04X", address);
    } else {
      std::snprintf(name, sizeof name, "write %u blocks from %04X",
                    static_cast<unsigned>(count / BLOCK_WRITE_SIZE), address);
    }
  }
  // Bytes that are no command (a record's rest, say) leave the last command standing.
  if (name[0] != '\0') {
    namer.last = command;
    namer.received = 0;
  }
}

void trace_name_received(TraceNamer& namer, const std::uint8_t* bytes, std::size_t count,
                         char (&name)[TRACE_NAME_SIZE]) {
  name[0] = '\0';
  if (count == 0) return;
  // The offset of this group in the reply. The count advances before the switch, so groups that
  // get no name are counted too.
  const std::int64_t from = namer.received;
  namer.received += static_cast<std::int64_t>(count);
  const std::uint8_t reply = bytes[0];
  switch (namer.last) {
    case TRACE_ACCESS_CODE:
      // The verdict is in the reply's first byte, so a later group of the same reply is not judged
      // again.
      if (from != 0) return;
      std::snprintf(name, sizeof name, "%s",
                    reply == 0x01   ? "OK: the loader is awake"
                    : reply == 0x00 ? "refused: is the access code right?"
                                    : "no loader reply");
      return;
    case TRACE_LOADER_COMMAND:
      if (from != 0) return;
      std::snprintf(name, sizeof name, "%s",
                    reply == 0x01   ? "OK"
                    : reply == 0x00 ? "FAIL"
                    : reply == 0x02 ? "RESEND"
                                    : "no loader reply");
      return;
    case TRACE_WAKE:
      if (from == 0) std::snprintf(name, sizeof name, reply == '>' ? "awake" : "not awake");
      return;
    case TRACE_IDENTIFY:
      if (from == 0) std::snprintf(name, sizeof name, "identification");
      return;
    case TRACE_READ_ALL:
      // Replies of 32 and then 16 bytes are named 0-31 and 32-47.
      std::snprintf(name, sizeof name, "personality bytes %lld-%lld", static_cast<long long>(from),
                    static_cast<long long>(namer.received - 1));
      return;
    case TRACE_NO_COMMAND:
      return;
  }
}

std::size_t trace_format_header(char* out, std::size_t size, const char* text) {
  if (size < 4) return 0;
  std::size_t at = 0;
  out[at++] = '#';
  out[at++] = ' ';
  // Room for the line end is kept back, so a long text is cut but still ends its line. No
  // terminating zero is written; use the returned length.
  for (const char* c = text; *c != '\0' && at + 2 < size; ++c) {
    const auto byte = static_cast<std::uint8_t>(*c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
    out[at++] = byte < 0x20 || byte == 0x7F ? '?' : *c;
  }
  out[at++] = '\n';
  return at;
}

std::size_t trace_format_header_start(char* out, std::size_t size, const char* version,
                                      std::int64_t utc_seconds) {
  // The civil date of a day count (days since 1970-01-01), in the proleptic Gregorian calendar.
  const std::int64_t days = utc_seconds >= 0 ? utc_seconds / 86400 : (utc_seconds - 86399) / 86400;
  const std::int64_t second_of_day = utc_seconds - days * 86400;
  // Counts days from 1 March of year 0. With years starting in March the leap day comes last and
  // does not shift the other months.
  const std::int64_t z = days + 719468;
  // The calendar repeats every 400 years, which are 146097 days. Day 0 of 1970 gives z 719468, era
  // 4 and day 135080 of that era, hence year 369 of the era and day 306 of the year.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Month 0 is March, and five months from there take 153 days. Day 306 gives month index 10,
  // which is January, and day 1.
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February close a year that began in March, so they belong to the next civil year:
  // 369 + 1600 + 1 is 1970.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return finish(
      size, std::snprintf(out, size,
                          "# radprog line trace, version %s\n"
                          "# started %04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC\n",
                          version, static_cast<long long>(year), static_cast<long long>(month),
                          static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
                          static_cast<long long>(second_of_day / 60 % 60),
                          static_cast<long long>(second_of_day % 60)));
}

// Stops at the end of a piece, so the caller formats it and calls again with the rest. A piece
// that has ended must be emptied by trace_format_console first, as a full one has no room for
// another byte.
std::size_t trace_console_take(TraceConsole& console, const char* bytes, std::size_t length,
                               std::int64_t nanoseconds, std::int64_t tick, bool* ended) {
  *ended = false;
  std::size_t taken = 0;
  while (taken < length) {
    // Only the first byte sets the time; a piece continued by a later write keeps it.
    if (console.length == 0) {
      console.nanoseconds = nanoseconds;
      console.tick = tick;
    }
    const char c = bytes[taken++];
    console.text[console.length++] = c;
    // "\rab\rcd\n" gives the pieces "\rab\r" and "cd\n": the first carriage return merely begins
    // its piece.
    if (c == '\n' || (c == '\r' && console.length > 1) || console.length == sizeof console.text) {
      *ended = true;
      break;
    }
  }
  return taken;
}

std::size_t trace_format_console(char* out, std::size_t size, TraceConsole& console) {
  if (console.length == 0) return 0;
  // A full piece fits even if every byte becomes a four-character escape: 120 * 4 plus 11 for the
  // label, quotes and zero is 491.
  char text[TRACE_LINE_SIZE];
  std::size_t at = 0;
  auto put = [&](const char* piece) {
    for (; *piece != '\0' && at + 1 < sizeof text; ++piece) text[at++] = *piece;
  };
  put("CONSOLE \"");
  for (std::size_t i = 0; i < console.length; ++i) {
    const auto byte = static_cast<std::uint8_t>(console.text[i]);
    char escaped[8];
    switch (byte) {
      case '\n':
        put("\\n");
        break;
      case '\r':
        put("\\r");
        break;
      case '\t':
        put("\\t");
        break;
      case '\b':
        put("\\b");
        break;
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      default:
        if (printable(byte)) {
          escaped[0] = static_cast<char>(byte);
          escaped[1] = '\0';
        } else {
          std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        }
        put(escaped);
    }
  }
  put("\"");
  text[at] = '\0';
  // Emptying resets only the length; the time is still needed on the next line and is replaced by
  // the next piece's first byte.
  console.length = 0;
  return trace_format_text(out, size, console.nanoseconds, console.tick, text);
}

const char* trace_vpp_state(bool rts, bool dtr) {
  if (rts && dtr) return "off";
  if (!rts && !dtr) return "on";
  return "undefined";
}

// Built with Text instead of snprintf, which is not async-signal-safe. `level` is only printed;
// the Vpp state comes from `rts` and `dtr`, so both must hold the levels after the change.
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

// Uses snprintf, so unlike trace_format_line_change it does not belong in a signal handler. The
// text goes through "%s", so percent signs in it are printed as they are.
std::size_t trace_format_text(char* out, std::size_t size, std::int64_t nanoseconds,
                              std::int64_t tick, const char* text) {
  std::size_t at = trace_format_time(out, size, nanoseconds, tick);
  return at + finish(size - at, std::snprintf(out + at, size - at, "%s\n", text));
}

void trace_abort_text(char* text, std::size_t size, const char* cause) {
  if (size == 0) return;
  Text out{text, size};
  out.add("ABORT requested");
  if (cause != nullptr && cause[0] != '\0') {
    out.add(": ");
    for (const char* c = cause; *c != '\0'; ++c) {
      const auto byte = static_cast<std::uint8_t>(*c);
      out.put(byte < 0x20 || byte == 0x7F ? '?' : *c);
    }
  }
  out.end();
}

void trace_key_text(char (&text)[32], std::int16_t keystroke) {
  // Narrowed to 16 bits first, so that a negative keystroke shows four digits: -1 gives FFFF, not
  // FFFFFFFF.
  const unsigned code = static_cast<std::uint16_t>(keystroke);
  if (code > 0xFF) {
    std::snprintf(text, sizeof text, "KEY %04X", code);
  } else {
    std::snprintf(text, sizeof text, "KEY %02X |%c|", code,
                  printable(static_cast<std::uint8_t>(code)) ? static_cast<char>(code) : '.');
  }
}
