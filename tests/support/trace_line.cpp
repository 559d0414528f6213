// The line trace's format as tests check it.
#include "tests/support/trace_line.h"

#include <cstring>

namespace test_support {

bool is_trace_line(const std::string& line) {
  std::size_t at = line.find_first_not_of(' ');
  auto digits = [&](std::size_t least, std::size_t most) {
    std::size_t from = at;
    while (at < line.size() && at - from < most && line[at] >= '0' && line[at] <= '9') ++at;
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
  for (const char* kind : {"-> ", "<- ", "RTS on ", "RTS off", "DTR on ", "DTR off", "OPEN ",
                           "CLOSE ", "ERROR ", "KEY ", "ABORT "}) {
    if (event.compare(0, std::strlen(kind), kind) == 0) return true;
  }
  return false;
}

}  // namespace test_support
