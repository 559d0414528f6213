// The transfer lines tests expect.
#include "tests/support/console_texts.h"

namespace test_support {

namespace {

// Every size other than 7968 gets the 6k mark.
const std::string& mark(int size) { return size == 7968 ? kMark8k : kMark6k; }

// Returns to the line start, overwrites the text with spaces and returns again, so the next text
// begins in the first column.
std::string clearing(int spaces) { return "\r" + std::string(spaces, ' ') + "\r"; }

}  // namespace

std::string saving(int size) { return "Saving current personality   " + mark(size) + clearing(46); }

std::string comparing(int size) {
  return "Comparing current personality   " + mark(size) + clearing(37);
}

std::string reprogramming(int size) {
  return "Reprogramming current personality   " + mark(size) + clearing(37);
}

namespace {

// Where the last line of `notes` begins.
std::size_t last_line_start(const std::string& notes) {
  if (notes.empty()) return 0;
  // Assumes the text ends with a line end and looks for the one before it: in "a\nb\n" the search
  // starts at index 2, finds index 1 and gives 2. A text of one character is handled apart,
  // because `end - 1` would wrap.
  std::size_t end = notes.size() - 1;  // the line end of the last line
  std::size_t before = end == 0 ? std::string::npos : notes.rfind('\n', end - 1);
  return before == std::string::npos ? 0 : before + 1;
}

// A result line: the program's name, then ": result: ".
bool is_result_line(const std::string& notes, std::size_t start) {
  // The first space must directly follow the colon, so the name itself holds none. Only its first
  // seven characters are fixed, which lets "radprog-personality: result: " pass as well.
  std::size_t colon = notes.find(": ", start);
  return notes.compare(start, 7, "radprog") == 0 && colon != std::string::npos &&
         notes.find(' ', start) == colon + 1 && notes.compare(colon, 10, ": result: ") == 0;
}

}  // namespace

std::string notes_before_result(const std::string& notes) {
  std::size_t start = last_line_start(notes);
  if (notes.empty() || !is_result_line(notes, start) || notes.back() != '\n') {
    return notes + "<no result line at the end>";
  }
  return notes.substr(0, start);
}

std::string notes_without_result(const std::string& notes) {
  std::string kept;
  int results = 0;
  for (std::size_t at = 0; at < notes.size();) {
    std::size_t end = notes.find('\n', at);
    // A last line without a line end runs to the end of the text.
    end = end == std::string::npos ? notes.size() : end + 1;
    if (is_result_line(notes, at)) {
      ++results;
    } else {
      kept += notes.substr(at, end - at);
    }
    at = end;
  }
  return results == 1 ? kept : kept + "<not one result line>";
}

std::string result_line(const std::string& notes) {
  std::size_t start = last_line_start(notes);
  if (notes.empty() || !is_result_line(notes, start)) return "";
  // Unlike notes_before_result, this accepts a result line whose line end is missing.
  return notes.substr(start, notes.size() - start - (notes.back() == '\n' ? 1 : 0));
}

}  // namespace test_support
