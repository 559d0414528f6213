// Fuzz target: the run log's line with arbitrary bytes in every free-form value it gives.
// Whatever the bytes, the line must be strict JSON (tests/support/strict_json.h) of at most
// RUN_LOG_LINE_SIZE bytes ending in its line end, with result and exit_code as given, a
// NAME_hex beside a value exactly when the value is no UTF-8, and each value whole or, named
// in "cut", shortened: a NAME_hex to the start of the value's bytes, a value of printable
// ASCII to the start of its text.
//
// Input layout: the values one after the other, each ended by a 0x00 byte (the last by the
// input's end): the HEX file's name, the copy's path, the copy's error, the command's FILE.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_log.h"
#include "sim/radio_model.h"
#include "sim/sim_platform.h"
#include "tests/support/strict_json.h"

namespace {

constexpr end_kind_row kKinds[] = {{"programmed", CALLERS_CODE}};
int kind_of(int) { return 0; }
void describe(int, char (&text)[CONSOLE_LINE_SIZE]) { text[0] = '\0'; }
constexpr program_ends kEnds = {"radprog", kKinds, 1, kind_of, describe, true, true, 0};

[[noreturn]] void fail(const std::string& what, const char* line, std::size_t length) {
  std::fprintf(stderr, "RUN LOG LINE BROKEN: %s\n%.*s\n", what.c_str(), static_cast<int>(length),
               line);
  std::abort();
}

bool is_printable_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// A strict reading of `text` as UTF-8: the reader refuses a JSON string that holds anything
// else. Quotes, backslashes and control characters pass as themselves.
bool is_utf8(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20) {
      quoted += 'x';
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  test_support::JsonValue value;
  std::string error;
  return test_support::parse_strict_json(quoted, &value, &error);
}

std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> values(4);
  std::size_t piece = 0;
  for (std::size_t i = 0; i < size && piece < values.size(); ++i) {
    if (data[i] == 0) {
      ++piece;
    } else {
      values[piece] += static_cast<char>(data[i]);
    }
  }
  // The fields hold what the program can hold: the copy's path and error in their arrays.
  values[1].resize(std::min(values[1].size(), PERSONALITY_PATH_CAPACITY - 1));
  values[2].resize(std::min(values[2].size(), sizeof this_run.record.copy_error - 1));

  static sim::RadioModel radio{sim::RadioSettings{}};
  static sim::SimPlatform platform(radio);
  platform_install(&platform);
  run_context_start(&kEnds);
  this_run.hex_file_name = values[0].c_str();
  std::memcpy(this_run.personality_copy_path, values[1].c_str(), values[1].size() + 1);
  std::memcpy(this_run.record.copy_error, values[2].c_str(), values[2].size() + 1);
  this_run.record.command = "save";
  this_run.record.personality_file = values[3].c_str();

  static char line[RUN_LOG_LINE_SIZE];
  const std::size_t length = run_log_line(kEnds, "programmed", 3, line);
  if (length == 0 || length > RUN_LOG_LINE_SIZE) fail("its length", line, 0);
  if (line[length - 1] != '\n' || std::memchr(line, '\n', length) != line + length - 1) {
    fail("not one line", line, length);
  }
  const std::string text(line, length);
  test_support::JsonValue value;
  std::string error;
  if (!test_support::parse_strict_json(text, &value, &error)) fail(error, line, length);
  const test_support::JsonValue* result = value.member("result");
  const test_support::JsonValue* code = value.member("exit_code");
  if (result == nullptr || result->text != "programmed") fail("result", line, length);
  if (code == nullptr || code->text != "3") fail("exit_code", line, length);

  std::vector<std::string> cut;
  if (const test_support::JsonValue* list = value.member("cut")) {
    for (const test_support::JsonValue& item : list->items) cut.push_back(item.text);
  }
  auto is_cut = [&](const std::string& name) {
    for (const std::string& c : cut) {
      if (c == name) return true;
    }
    return false;
  };
  auto starts = [](const std::string& whole, const std::string& part) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
  };
  const char* const names[] = {"hex_file", "personality_copy", "personality_copy_error",
                               "personality_file"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string name = names[i];
    // An empty name or copy path is written as null; an empty error too.
    if (values[i].empty()) continue;
    const test_support::JsonValue* field = value.member(name);
    if (field == nullptr) fail(name + " missing", line, length);
    const test_support::JsonValue* hex = value.member(name + "_hex");
    if ((hex != nullptr) == is_utf8(values[i])) fail(name + "_hex there or missing", line, length);
    if (hex != nullptr) {
      const std::string whole = hex_of(values[i]);
      if (is_cut(name + "_hex") ? !starts(whole, hex->text) || hex->text.size() >= whole.size()
                                : hex->text != whole) {
        fail(name + "_hex is not the value's bytes", line, length);
      }
    }
    if (is_printable_ascii(values[i]) &&
        (is_cut(name) ? !starts(values[i], field->text) || field->text.size() >= values[i].size()
                      : field->text != values[i])) {
      fail(name + " is not the value", line, length);
    }
  }

  // The exit at once's line for the same values, filled in as the exit fills it: strict JSON
  // too, with its exit code and its cause (whole unless the cause's room had to be cut).
  static char at_once[RUN_LOG_LINE_SIZE];
  exit_at_once_line marks{};
  if (!run_log_line_at_once(kEnds, "cancelled", at_once, &marks)) fail("no places", at_once, 0);
  std::string filled(at_once, marks.length);
  const std::string cause = "SIGINT, then SIGTERM: exited at once";
  filled.replace(marks.code_at, 3, "143");
  if (marks.end_at < marks.length) filled.replace(marks.end_at, 20, "2027-01-05T00:00:00Z");
  filled.replace(marks.cause_at, marks.cause_room, cause.substr(0, marks.cause_room));
  test_support::JsonValue exit_value;
  if (!test_support::parse_strict_json(filled, &exit_value, &error)) {
    fail("the exit at once's line: " + error, filled.data(), filled.size());
  }
  const test_support::JsonValue* exit_code = exit_value.member("exit_code");
  const test_support::JsonValue* exit_cause = exit_value.member("abort_cause");
  const test_support::JsonValue* exit_end = exit_value.member("end");
  if (exit_code == nullptr || exit_code->text != "143" || exit_cause == nullptr ||
      !starts(cause, exit_cause->text) || exit_cause->text.empty() ||
      (marks.cause_room >= cause.size() && exit_cause->text != cause) || exit_end == nullptr ||
      exit_end->text != "2027-01-05T00:00:00Z") {
    fail("the exit at once's line", filled.data(), filled.size());
  }
  return 0;
}
