// The line trace's format as tests check it.
#include "tests/support/trace_line.h"

#include <cstring>
#include <sstream>

namespace test_support {

namespace {

// Checks the lines of a trace against their format and turns its byte groups back into bytes.
// trace_groups walks the trace line by line: is_continuation_line sends a line to the last group,
// trace_event strips the time from the others, and read_hex decodes the hex column in both cases.
// is_trace_line only judges the form of a single line.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The hex column of a byte line from `at` (just after its arrow): each "XX" or "**" in turn,
// up to the text column's "|". Returns where the text column's closing "|" stands (npos for
// a line that is not one).
std::size_t read_hex(const std::string& line, std::size_t at, TraceGroup& group) {
  const std::size_t end = line.find('|', at);
  if (end == std::string::npos) return std::string::npos;
  const std::size_t before = group.bytes.size();
  // The bound lets a pair end on the bar itself, so a column followed by two spaces yields " |"
  // and stops below.
  for (std::size_t i = at; i + 2 < end + 1; i += 3) {
    if (line[i] != ' ') return std::string::npos;
    const std::string pair = line.substr(i + 1, 2);
    if (pair == "  " || pair == " |" || pair[0] == '|') break;
    if (pair == "**") {
      group.bytes.push_back('\0');
      group.hidden.push_back(true);
      continue;
    }
    char* stop = nullptr;
    const long value = std::strtol(pair.c_str(), &stop, 16);
    // Refuses a pair such as "4G", where strtol stops after the first digit.
    if (stop != pair.c_str() + 2) return std::string::npos;
    group.bytes.push_back(static_cast<char>(value));
    group.hidden.push_back(false);
  }
  // The text column has one character per byte and may itself contain "|", so its end is counted,
  // not searched for: "-> 41 42  |AB|" has its first bar at 10 and two bytes, giving 13. Bytes
  // from a group's earlier lines are left out of the count.
  const std::size_t closing = end + 1 + (group.bytes.size() - before);
  return closing < line.size() && line[closing] == '|' ? closing : std::string::npos;
}

}  // namespace

bool is_header_line(const std::string& line) { return line.rfind("# ", 0) == 0; }

bool is_continuation_line(const std::string& line) {
  std::size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos || line[at] != '+') return false;
  std::size_t digits = ++at;
  while (at < line.size() && is_digit(line[at])) ++at;
  if (at == digits) return false;
  at = line.find_first_not_of(' ', at);
  return at != std::string::npos &&
         (line.compare(at, 3, "-> ") == 0 || line.compare(at, 3, "<- ") == 0);
}

bool is_trace_line(const std::string& line) {
  if (is_continuation_line(line)) return true;
  std::size_t at = line.find_first_not_of(' ');
  // Moves `at` past at most `most` digits: digits(3, 3) on "1234" stops before the 4, and the
  // literal " ms " then fails.
  auto digits = [&](std::size_t least, std::size_t most) {
    std::size_t from = at;
    while (at < line.size() && at - from < most && is_digit(line[at])) ++at;
    return at - from >= least;
  };
  auto literal = [&](const char* text) {
    if (line.compare(at, std::strlen(text), text) != 0) return false;
    at += std::strlen(text);
    return true;
  };
  if (at == std::string::npos || !digits(1, line.size()) || !literal(".") || !digits(3, 3) ||
      !literal(" ms "))
    return false;
  at = line.find_first_not_of(' ', at);
  if (at == std::string::npos || !digits(1, line.size()) || !literal(" ticks  ")) return false;
  const std::string event = line.substr(at);
  if (event == "BREAK on" || event == "BREAK off") return true;
  // The opening quote is the ninth character, so a separate closing one needs ten.
  if (event.rfind("CONSOLE \"", 0) == 0) return event.size() >= 10 && event.back() == '"';
  for (const char* kind : {"-> ", "<- ", "RTS on ", "RTS off", "DTR on ", "DTR off", "OPEN ",
                           "CLOSE ", "ERROR ", "KEY ", "ABORT "}) {
    if (event.compare(0, std::strlen(kind), kind) == 0) return true;
  }
  return false;
}

std::string trace_event(const std::string& line) {
  const std::size_t at = line.find(" ticks  ");
  return at == std::string::npos ? std::string() : line.substr(at + 8);
}

std::vector<TraceGroup> trace_groups(const std::string& trace) {
  std::vector<TraceGroup> groups;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (is_continuation_line(line)) {
      const std::size_t arrow = line.find_first_of("-<", line.find('+'));
      if (groups.empty() || read_hex(line, arrow + 2, groups.back()) == std::string::npos) {
        groups.push_back({});  // a continuation with no group before it: a fault to see
        groups.back().valid = false;
      }
      ++groups.back().lines;
      continue;
    }
    const std::string event = trace_event(line);
    if (event.rfind("-> ", 0) != 0 && event.rfind("<- ", 0) != 0) continue;
    TraceGroup group;
    group.sent = event[0] == '-';
    const std::size_t text_end = read_hex(event, 2, group);
    group.valid = text_end != std::string::npos;
    // `valid` comes first because npos + 1 wraps to 0 and would compare the event's start.
    if (group.valid && event.compare(text_end + 1, 2, "  ") == 0) {
      group.name = event.substr(text_end + 3);
    }
    // A malformed group is kept too, with `valid` false, so that the caller sees it.
    groups.push_back(group);
  }
  return groups;
}

}  // namespace test_support
