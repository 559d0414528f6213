// The line trace read back: every line parsed as its writer formats it, and checked.
#include "tools/trace/trace_reader.h"

#include <cctype>
#include <cstring>

namespace radprog_trace {
namespace {

// Turns the text of a line trace into a Trace, refusing it at the first line that does not parse
// or contradicts itself. read_trace splits the text, collects the header lines and then sets a
// Cursor on each event line, which read_time and read_event consume from left to right. read_event
// hands byte groups to read_bytes and line changes to read_line_change. A failing helper returns
// false, in most cases with a reason that read_trace prefixes with the line number. Two things
// carry over between lines: the last event stored and the offset at which its byte group may
// continue.
constexpr char kFirstHeader[] = "radprog line trace, version ";
// A byte group of more than 64 bytes goes on in continuation lines of kPerLine after a first
// line of as many.
constexpr std::size_t kPerLine = 32;
// One tick is 65536 / 1193182 s.
constexpr std::int64_t kTickNumerator = 65536;
// Kept as a fraction of two integers so that the tick check needs no floating point; a tick is
// about 54.925 ms.
constexpr std::int64_t kTickDenominator = 1193182;

// A cursor over one line.
struct Cursor {
  // A reference, so the string must outlive the cursor.
  const std::string& s;
  std::size_t at = 0;

  bool done() const { return at >= s.size(); }
  // The end of the line reads as '\0'; read_trace refuses lines holding a real NUL, so the two
  // cannot be confused.
  char peek() const { return done() ? '\0' : s[at]; }
  // Moves only on a full match, so callers can try one alternative after another from the same
  // place. A remainder shorter than the text is simply a mismatch.
  bool take(const char* text) {
    const std::size_t length = std::strlen(text);
    if (s.compare(at, length, text) != 0) return false;
    at += length;
    return true;
  }
  void skip_spaces() {
    while (peek() == ' ') ++at;
  }
  // Eighteen digits always fit in 64 bits. A further digit after max_digits is a failure, not a
  // stop: with a limit of 1, "12" fails. The cursor has moved over the digits read even then.
  bool number(std::int64_t& value, std::size_t max_digits = 18) {
    std::size_t digits = 0;
    value = 0;
    while (std::isdigit(static_cast<unsigned char>(peek())) && digits < max_digits) {
      value = value * 10 + (s[at++] - '0');
      ++digits;
    }
    return digits > 0 && !std::isdigit(static_cast<unsigned char>(peek()));
  }
  std::string rest() const { return done() ? std::string() : s.substr(at); }
};

// Upper case only: 'a' to 'f' give -1, so a byte group in lower case is refused.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A fixed ASCII range, so the result does not depend on the locale as isprint would.
bool printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

// "<ms>.<µs> ms <ticks> ticks  " at the start of an event line.
bool read_time(Cursor& c, std::int64_t& nanoseconds, std::int64_t& tick) {
  std::int64_t milliseconds = 0;
  std::int64_t fraction = 0;
  c.skip_spaces();
  if (!c.number(milliseconds) || !c.take(".")) return false;
  const std::size_t digits_at = c.at;
  // number() also accepts fewer than three digits, hence the width check: ".5" would otherwise
  // count as 5 µs.
  if (!c.number(fraction, 3) || c.at - digits_at != 3 || !c.take(" ms ")) return false;
  c.skip_spaces();
  if (!c.number(tick) || !c.take(" ticks  ")) return false;
  // "12.345 ms" gives (12 * 1000 + 345) * 1000 = 12345000 ns.
  nanoseconds = (milliseconds * 1000 + fraction) * 1000;
  return true;
}

// The bytes of one byte line after its arrow: " XX" or " **" each, the padding, then the
// printable column between bars, which must agree with them; then "  name" or nothing.
bool read_bytes(Cursor& c, Event& event, std::string& name, std::string& why) {
  // Counts this line's bytes alone, since on a continuation line event.bytes already holds those
  // of earlier lines.
  std::size_t count = 0;
  while (c.at + 2 < c.s.size() && c.s[c.at] == ' ') {
    const char high = c.s[c.at + 1];
    const char low = c.s[c.at + 2];
    if (high == '*' && low == '*') {
      // A hidden byte is stored as 0 and only its flag tells it from a real 00, so both vectors
      // must grow together.
      event.bytes.push_back(0);
      event.hidden.push_back(true);
    } else if (hex_digit(high) >= 0 && hex_digit(low) >= 0) {
      event.bytes.push_back(static_cast<std::uint8_t>(hex_digit(high) * 16 + hex_digit(low)));
      event.hidden.push_back(false);
    } else {
      // Padding ends the loop here: the character after the first space is then no hex digit.
      break;
    }
    c.at += 3;
    ++count;
  }
  if (count == 0) {
    why = "a byte line without bytes";
    return false;
  }
  c.skip_spaces();
  // The whole column and its closing bar must still be there before the loop below indexes into
  // it.
  if (!c.take("|") || c.s.size() < c.at + count + 1) {
    why = "a byte line without its printable column";
    return false;
  }
  const std::size_t first = event.bytes.size() - count;
  for (std::size_t i = 0; i < count; ++i) {
    const char shown = c.s[c.at + i];
    const std::uint8_t byte = event.bytes[first + i];
    // For example 41 must show as 'A' and 0D as '.'; a hidden byte shows as '*'.
    const char expected =
        event.hidden[first + i] ? '*' : printable(byte) ? static_cast<char>(byte) : '.';
    if (shown != expected) {
      why = "the printable column does not match the bytes";
      return false;
    }
  }
  c.at += count;
  if (!c.take("|")) {
    why = "the printable column does not end where the bytes do";
    return false;
  }
  if (c.done()) return true;
  if (!c.take("  ") || c.done()) {
    why = "unexpected text after the bytes";
    return false;
  }
  name = c.rest();
  return true;
}

// Appends to text, so the caller passes it empty; on failure it holds what was decoded up to that
// point.
bool unescape_console(const std::string& quoted, std::string& text) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    char ch = quoted[i];
    if (ch == '"') return false;
    if (ch != '\\') {
      text += ch;
      continue;
    }
    // A backslash just before the closing quote would take that quote as its escaped character.
    if (i + 2 >= quoted.size()) return false;
    const char e = quoted[++i];
    switch (e) {
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'b': text += '\b'; break;
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case 'x': {
        // Two digits and the closing quote must follow the x.
        if (i + 3 >= quoted.size()) return false;
        const int high = hex_digit(quoted[i + 1]);
        const int low = hex_digit(quoted[i + 2]);
        if (high < 0 || low < 0) return false;
        text += static_cast<char>(high * 16 + low);
        // Steps over the digits, the loop's own increment over the last: "\x1B" becomes the one
        // byte 27.
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// "RTS on  -> Vpp off (RTS on, DTR on)" and its kin.
bool read_line_change(Cursor& c, Event& event) {
  const std::string which = c.s.substr(c.at, 3);
  if (which != "RTS" && which != "DTR") return false;
  c.at += 3;
  // "on" is padded to the width of "off", so the spaces are part of the match.
  if (c.take(" on  -> Vpp ")) {
    event.level = true;
  } else if (c.take(" off -> Vpp ")) {
    event.level = false;
  } else {
    return false;
  }
  event.line = which;
  std::string state;
  // The space after the word is compared too, so only a whole word matches.
  for (const char* s : {"off", "on", "undefined"}) {
    if (c.s.compare(c.at, std::strlen(s) + 1, std::string(s) + " ") == 0) state = s;
  }
  if (state.empty()) return false;
  c.at += state.size() + 1;
  if (c.take("(RTS on, DTR ")) {
    event.rts = true;
  } else if (c.take("(RTS off, DTR ")) {
    event.rts = false;
  } else {
    return false;
  }
  if (c.take("on)")) {
    event.dtr = true;
  } else if (c.take("off)")) {
    event.dtr = false;
  } else {
    return false;
  }
  // The line says the same thing twice, and both must agree: "RTS off" followed by "(RTS on, DTR
  // on)" is refused, as is a Vpp state that vpp_state would not give for the two levels.
  const bool changed = which == "RTS" ? event.rts : event.dtr;
  return c.done() && changed == event.level && state == vpp_state(event.rts, event.dtr);
}

bool read_event(Cursor& c, Event& event, std::string& why) {
  if (c.take("-> ") || c.take("<- ")) {
    // The cursor is three characters on, so this looks back at the arrow's first character.
    event.kind = c.s[c.at - 3] == '-' ? EventKind::kSent : EventKind::kReceived;
    // Gives back the space after the arrow, because read_bytes expects one before each byte.
    c.at -= 1;
    return read_bytes(c, event, event.name, why);
  }
  if (c.take("CONSOLE ")) {
    event.kind = EventKind::kConsole;
    if (!unescape_console(c.rest(), event.text)) {
      why = "a console text that is not a whole quoted string";
      return false;
    }
    return true;
  }
  if (c.take("OPEN COM")) {
    event.kind = EventKind::kOpen;
    std::int64_t port = 0;
    const std::string rest = c.s.substr(c.at);
    // The last " at " is the one before the rate, so a device name may contain the same text.
    const std::size_t at = rest.rfind(" at ");
    const std::string suffix = " bit/s";
    // A second cursor, so that c stays put and c.rest() below still yields the port, device and
    // rate together.
    Cursor p{c.s, c.at};
    if (!p.number(port, 1) || !p.take(" ") || at == std::string::npos ||
        rest.size() < suffix.size() ||
        rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0) {
      why = "an OPEN line without its port, device and rate";
      return false;
    }
    event.port = static_cast<int>(port);
    event.device = rest.substr(2, at - 2);
    Cursor r{rest, at + 4};
    std::int64_t rate = 0;
    // The digits must end exactly where " bit/s" begins, so "9600x bit/s" is refused, and so is a
    // rate of zero.
    if (!r.number(rate, 7) || r.at != rest.size() - suffix.size() || rate <= 0) {
      why = "an OPEN line with an unreadable rate";
      return false;
    }
    event.rate = static_cast<long>(rate);
    event.text = c.rest();
    return true;
  }
  if (c.take("CLOSE COM")) {
    event.kind = EventKind::kClose;
    std::int64_t port = 0;
    if (!c.number(port, 1) || !c.done()) {
      why = "a CLOSE line without its port";
      return false;
    }
    event.port = static_cast<int>(port);
    return true;
  }
  if (c.take("BREAK ")) {
    event.kind = EventKind::kBreak;
    event.level = c.rest() == "on";
    if (c.rest() != "on" && c.rest() != "off") {
      why = "a BREAK line that is neither on nor off";
      return false;
    }
    return true;
  }
  if (c.take("KEY ")) {
    event.kind = EventKind::kKey;
    event.text = c.rest();
    return true;
  }
  if (c.take("ABORT requested")) {
    event.kind = EventKind::kAbort;
    // The cause is optional; without it the text stays empty.
    if (!c.done() && !c.take(": ")) {
      why = "unexpected text after ABORT";
      return false;
    }
    event.text = c.rest();  // its cause
    return true;
  }
  if (c.take("ERROR ")) {
    event.kind = EventKind::kError;
    event.text = c.rest();
    return true;
  }
  event.kind = EventKind::kLine;
  // Tried last, as it has no keyword of its own to test. It gives no reason, so a malformed line
  // change and an unknown event share the message below.
  if (read_line_change(c, event)) return true;
  why = "an event this version of radprog-trace does not know: " + c.rest().substr(0, 40);
  return false;
}

std::string numbered(int line, const std::string& why) {
  return "line " + std::to_string(line) + ": " + why;
}

}  // namespace

// Vpp is the inverse of the two lines when they agree: both on give "off", both off give "on".
// read_line_change holds the trace's own wording against these strings, so they must match it
// exactly.
const char* vpp_state(bool rts, bool dtr) {
  if (rts && dtr) return "off";
  if (!rts && !dtr) return "on";
  return "undefined";
}

// Clears trace first and fills it as it goes, so after a failure it may hold the events before the
// bad line; use it only when this returns true.
bool read_trace(const std::string& text, const std::string& expected_version, Trace& trace,
                std::string& error) {
  trace = Trace{};
  if (text.empty()) {
    error = numbered(1, "the file is empty: no trace");
    return false;
  }
  std::size_t from = 0;
  int number = 0;
  bool in_header = true;
  std::size_t group_expected = 0;  // the offset a continuation line must carry
  while (from < text.size()) {
    ++number;
    const std::size_t end = text.find('\n', from);
    // Every line, the last included, must end in a newline, which is how a file cut in mid-line is
    // noticed.
    if (end == std::string::npos) {
      error = numbered(number, "the trace is cut short (its last line has no end)");
      return false;
    }
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line.find('\0') != std::string::npos) {
      error = numbered(number, "a NUL byte: the file is damaged");
      return false;
    }
    if (number == 1) {
      if (line.compare(0, 2 + std::strlen(kFirstHeader), std::string("# ") + kFirstHeader) != 0) {
        error = numbered(1, "not a radprog line trace");
        return false;
      }
      trace.version = line.substr(2 + std::strlen(kFirstHeader));
      // Versions must be identical; there is no notion of a compatible one.
      if (trace.version != expected_version) {
        error = numbered(1, "a trace of radprog " + trace.version + "; this radprog-trace reads " +
                                "those of radprog " + expected_version);
        return false;
      }
    }
    if (line.compare(0, 2, "# ") == 0) {
      if (!in_header) {
        error = numbered(number, "a header line among the events");
        return false;
      }
      const std::string body = line.substr(2);
      trace.header.push_back(body);
      // Each number is the length of its prefix. A missing line leaves its field empty, and a
      // repeated one overwrites it.
      if (body.compare(0, 8, "started ") == 0) trace.started = body.substr(8);
      if (body.compare(0, 14, "command line: ") == 0) trace.command_line = body.substr(14);
      if (body.compare(0, 6, "file: ") == 0) trace.file = body.substr(6);
      if (body.compare(0, 6, "port: ") == 0) trace.port = body.substr(6);
      continue;
    }
    in_header = false;
    Cursor c{line};
    std::string why;
    // A continuation of a long byte group: 25 spaces, "+offset", then its arrow.
    if (line.size() > 26 && line.compare(0, 25, std::string(25, ' ')) == 0 && line[25] == '+') {
      c.at = 26;
      std::int64_t offset = 0;
      Event* group = trace.events.empty() ? nullptr : &trace.events.back();
      if (!c.number(offset, 9)) {
        error = numbered(number, "a continuation line without its offset");
        return false;
      }
      c.skip_spaces();
      // Taken without the space after it, which read_bytes needs for the first byte.
      const bool sent = c.take("->");
      if (!sent && !c.take("<-")) {
        error = numbered(number, "a continuation line without its arrow");
        return false;
      }
      const EventKind kind = sent ? EventKind::kSent : EventKind::kReceived;
      // A group of 80 bytes has 32 on its first line, then lines at +32 and +64. A lost or
      // repeated line breaks that sequence and is caught here.
      if (group == nullptr || group->kind != kind || group_expected == 0 ||
          static_cast<std::size_t>(offset) != group_expected) {
        error = numbered(number, "a continuation line that continues no byte group");
        return false;
      }
      std::string name;
      const std::size_t before = group->bytes.size();
      if (!read_bytes(c, *group, name, why) || !name.empty()) {
        // If why is empty, read_bytes succeeded and the fault is the name, which belongs on the
        // first line only.
        error = numbered(number, why.empty() ? "a continuation line with a name" : why);
        return false;
      }
      const std::size_t here = group->bytes.size() - before;
      if (here > kPerLine) {
        error = numbered(number, "a continuation line of more than 32 bytes");
        return false;
      }
      // A full line leaves the group open at the new total; a shorter one closes it, with 0
      // meaning that nothing may follow.
      group_expected = here == kPerLine ? group->bytes.size() : 0;
      continue;
    }
    Event event;
    event.line_number = number;
    if (!read_time(c, event.nanoseconds, event.tick)) {
      error = numbered(number, "an event line without its time");
      return false;
    }
    if (!read_event(c, event, why)) {
      error = numbered(number, why);
      return false;
    }
    if (!trace.events.empty()) {
      const Event& last = trace.events.back();
      // Equal times are allowed, since several events can fall in the same microsecond.
      if (event.nanoseconds < last.nanoseconds || event.tick < last.tick) {
        error = numbered(number, "time runs backwards: the file is damaged");
        return false;
      }
    }
    // The tick must agree with the time: a tick boundary every 65536 / 1193182 s.
    const std::int64_t ticks_in =
        event.nanoseconds / 1000 * kTickDenominator / (kTickNumerator * 1000000);
    // At 1 s, 1000000 * 1193182 / 65536000000 is 18 after truncation, so ticks 17 to 19 pass.
    if (event.tick < ticks_in - 1 || event.tick > ticks_in + 1) {
      error = numbered(number, "the tick count does not agree with the time");
      return false;
    }
    const bool bytes = event.kind == EventKind::kSent || event.kind == EventKind::kReceived;
    // Set anew for every event, so any other event closes an open group.
    group_expected = bytes && event.bytes.size() == kPerLine ? kPerLine : 0;
    trace.events.push_back(std::move(event));
  }
  trace.line_count = number;
  if (trace.events.empty()) {
    error = numbered(number, "the trace has a header and no events");
    return false;
  }
  return true;
}

}  // namespace radprog_trace
