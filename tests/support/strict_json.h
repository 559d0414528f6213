// A strict JSON reader for the tests of the run log: RFC 8259's grammar and nothing more
// (no trailing commas, no comments, no leading zeros, no control character in a string),
// text that must be valid UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF), a
// \u escape of a surrogate only as a whole pair, and no name twice in one object. What a
// line that passes here holds, every conforming parser reads the same way.
#ifndef RADPROG_TESTS_SUPPORT_STRICT_JSON_H
#define RADPROG_TESTS_SUPPORT_STRICT_JSON_H

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct JsonValue {
  enum class Kind { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;              // a string's decoded bytes (UTF-8), or a number as written
  std::vector<JsonValue> items;  // kArray
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in their order

  // The member `name` of an object, or nullptr.
  const JsonValue* member(const std::string& name) const;
};

// Reads `text` as one JSON value, whitespace around it allowed; false with *error (where and
// what) when it is not strictly JSON.
bool parse_strict_json(const std::string& text, JsonValue* value, std::string* error);

}  // namespace test_support

#endif
