// A recursive-descent reader that refuses whatever RFC 8259 does not allow, and the few
// things it allows but leaves to the reader (lone surrogates, names given twice).
#include "tests/support/strict_json.h"

#include <cstdint>

namespace test_support {
namespace {

// Walks one JSON text from front to back with a single position, at_, which every method moves
// forward as it consumes bytes. Document reads the outermost value; Value picks a reader by the
// first byte, and Object and Array call Value again for what they hold, so the JsonValue tree
// fills as the recursion returns. Each reader returns false on the first violation, and its
// callers pass that false straight up, so reading stops there with one message. parse_strict_json
// at the end wraps this for callers.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  // Empty or blank text fails too: Value finds no known first byte, falls to Number and reports
  // "no digit".
  bool Document(JsonValue* value) {
    SkipSpace();
    if (!Value(value, 0)) return false;
    SkipSpace();
    return at_ == text_.size() || Fail("text after the value");
  }

  const std::string& error() const { return error_; }

 private:
  // The outermost value has depth 0, so 65 arrays may stand inside one another and a value inside
  // the 65th is refused. This bounds the recursion, and with it the stack.
  static constexpr int kMaxDepth = 64;

  // Keeps only the first message, with the position at the moment of the call.
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at byte " + std::to_string(at_);
    return false;
  }
  bool AtEnd() const { return at_ >= text_.size(); }
  // The end of the text reads as 0, which no grammar rule accepts, so callers can compare without
  // asking for the end first. Only String has to tell the end from a real zero byte.
  unsigned char Peek() const { return AtEnd() ? 0 : static_cast<unsigned char>(text_[at_]); }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
  }
  // Does not look at what follows the word: in "truex" the x is refused by the caller, as text
  // after the value or a missing comma.
  bool Literal(const char* word) {
    for (const char* c = word; *c != '\0'; ++c, ++at_) {
      if (Peek() != static_cast<unsigned char>(*c)) return Fail(std::string("not ") + word);
    }
    return true;
  }

  bool Value(JsonValue* value, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deep");
    switch (Peek()) {
      case '{':
        return Object(value, depth);
      case '[':
        return Array(value, depth);
      case '"':
        value->kind = JsonValue::Kind::kString;
        return String(&value->text);
      case 't':
        value->kind = JsonValue::Kind::kTrue;
        return Literal("true");
      case 'f':
        value->kind = JsonValue::Kind::kFalse;
        return Literal("false");
      case 'n':
        value->kind = JsonValue::Kind::kNull;
        return Literal("null");
      default:
        value->kind = JsonValue::Kind::kNumber;
        return Number(&value->text);
    }
  }

  bool Object(JsonValue* value, int depth) {
    value->kind = JsonValue::Kind::kObject;
    ++at_;
    SkipSpace();
    if (Peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (Peek() != '"') return Fail("a member without a name");
      std::string name;
      if (!String(&name)) return false;
      if (value->member(name) != nullptr) return Fail("the name \"" + name + "\" twice");
      SkipSpace();
      if (Peek() != ':') return Fail("no ':' after a name");
      ++at_;
      SkipSpace();
      JsonValue member;
      if (!Value(&member, depth + 1)) return false;
      value->members.emplace_back(name, std::move(member));
      SkipSpace();
      if (Peek() == '}') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return Fail("no ',' or '}' after a member");
      // The loop now insists on another name, which is what refuses a comma before the closing
      // brace.
      ++at_;
    }
  }

  bool Array(JsonValue* value, int depth) {
    value->kind = JsonValue::Kind::kArray;
    ++at_;
    SkipSpace();
    if (Peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      SkipSpace();
      JsonValue item;
      // After a comma a ']' reaches Number by way of Value and fails there, so a trailing comma is
      // refused.
      if (!Value(&item, depth + 1)) return false;
      value->items.push_back(std::move(item));
      SkipSpace();
      if (Peek() == ']') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return Fail("no ',' or ']' after an item");
      ++at_;
    }
  }

  bool Digits() {
    if (Peek() < '0' || Peek() > '9') return Fail("no digit");
    while (Peek() >= '0' && Peek() <= '9') ++at_;
    return true;
  }

  // Keeps the digits as written and converts nothing, so no precision or range is lost.
  bool Number(std::string* text) {
    const std::size_t start = at_;
    if (Peek() == '-') ++at_;
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller then
    // refuses the 1.
    if (Peek() == '0') {
      ++at_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++at_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++at_;
      if (Peek() == '+' || Peek() == '-') ++at_;
      if (!Digits()) return false;
    }
    *text = text_.substr(start, at_ - start);
    return true;
  }

  // Expects a code point that is no surrogate and at most 0x10FFFF; Escape ensures both. For
  // example 0x1F600 becomes F0 9F 98 80.
  static void Encode(std::uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool Hex4(std::uint32_t* code) {
    *code = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const unsigned char c = Peek();
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return Fail("a \\u escape without four hex digits");
      *code = *code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool Escape(std::string* out) {
    ++at_;  // the backslash
    const unsigned char c = Peek();
    ++at_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out += static_cast<char>(c);
        return true;
      case 'b':
        *out += '\b';
        return true;
      case 'f':
        *out += '\f';
        return true;
      case 'n':
        *out += '\n';
        return true;
      case 'r':
        *out += '\r';
        return true;
      case 't':
        *out += '\t';
        return true;
      case 'u':
        break;
      default:
        // Steps back so that the reported position is that of the character after the backslash.
        --at_;
        return Fail("an unknown escape");
    }
    std::uint32_t code;
    if (!Hex4(&code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return Fail("a lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low;
      if (Peek() != '\\' || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u')
        return Fail("a lone high surrogate");
      at_ += 2;
      if (!Hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Fail("a high surrogate without its low one");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    Encode(code, out);
    return true;
  }

  // One UTF-8 character of a string, valid and whole, copied to `out`.
  bool Character(std::string* out) {
    const unsigned char lead = Peek();
    std::size_t length;
    // The range allowed for the second byte. Narrowing it for four lead bytes refuses overlong
    // forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4). C0 and C1 could only
    // begin overlong forms, so they are no lead bytes at all.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Fail("a byte that starts no UTF-8 character");
    }
    for (std::size_t i = 1; i < length; ++i) {
      if (at_ + i >= text_.size()) return Fail("a UTF-8 character cut short");
      const unsigned char next = static_cast<unsigned char>(text_[at_ + i]);
      const unsigned char from = i == 1 ? low : 0x80;
      const unsigned char to = i == 1 ? high : 0xBF;
      if (next < from || next > to) return Fail("an invalid UTF-8 character");
    }
    out->append(text_, at_, length);
    at_ += length;
    return true;
  }

  bool String(std::string* out) {
    ++at_;  // the opening quote
    out->clear();
    for (;;) {
      if (AtEnd()) return Fail("a string without its closing quote");
      const unsigned char c = Peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fail("a control character in a string");
      if (c == '\\') {
        if (!Escape(out)) return false;
      } else if (!Character(out)) {
        return false;
      }
    }
  }

  // A reference, not a copy: the text must outlive the reader.
  const std::string& text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

// The pointer leads into members and is good only until that vector changes. Other kinds have no
// members and give nullptr.
const JsonValue* JsonValue::member(const std::string& name) const {
  for (const auto& [member_name, value] : members) {
    if (member_name == name) return &value;
  }
  return nullptr;
}

// On failure *value keeps whatever was read before the fault; on success *error is left untouched.
bool parse_strict_json(const std::string& text, JsonValue* value, std::string* error) {
  Reader reader(text);
  *value = JsonValue();
  if (reader.Document(value)) return true;
  *error = reader.error();
  return false;
}

}  // namespace test_support
