// Json.h - a small JSON reader for tests: parses a whole document into a
// tree, or fails with the offset of the first error. Strict: no trailing
// commas, no comments, strings must be valid UTF-8 with valid escapes.
#ifndef OXAPLW_TESTS_JSON_H
#define OXAPLW_TESTS_JSON_H

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace jsontest {

// One node of the parsed tree. The type says which of the other fields has meaning; the rest keep
// their defaults.
struct Value {
  enum class Type { null, boolean, number, string, array, object } type = Type::null;
  bool boolean = false;
  double number = 0;
  std::string text;  // the number's digits, or the string
  std::vector<Value> items;
  // Kept in document order and searched from the front; the parser refuses duplicate keys, so the
  // first match is the only one.
  std::vector<std::pair<std::string, Value>> members;

  // The member `key`, or a null value.
  const Value& operator[](const std::string& key) const {
    // Static, so the returned reference stays valid and lookups can be chained: v["a"]["b"] gives
    // a null value even when "a" is missing. An explicit null looks the same as a missing member;
    // has() tells them apart.
    static const Value none;
    for (const auto& m : members)
      if (m.first == key) return m.second;
    return none;
  }
  bool has(const std::string& key) const {
    for (const auto& m : members)
      if (m.first == key) return true;
    return false;
  }
};

// Recursive descent over one string: value() looks at the first character and hands over to the
// method for that kind, and arrays and objects call value() again for their contents. On success
// each method leaves pos_ just after what it consumed; on failure the callers return false at
// once.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // Parses the whole text; false with error() set on failure.
  bool parse(Value& out) {
    // Only the position is reset. Pass a fresh Value, because items and members are appended to
    // whatever it already holds; after a failure it may hold part of the tree.
    pos_ = 0;
    if (!value(out, 0)) return false;
    space();
    if (pos_ != s_.size()) return fail("text after the document");
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(const char* what) {
    error_ = std::string(what) + " at offset " + std::to_string(pos_);
    return false;
  }
  void space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }
  bool literal(const char* word) {
    const std::string w(word);
    // compare() stops at the end of the text, so a cut-off "tru" is unequal rather than read past
    // the end.
    if (s_.compare(pos_, w.size(), w) != 0) return fail("bad literal");
    pos_ += w.size();
    return true;
  }
  bool value(Value& out, int depth) {
    // Bounds the recursion, so deeply nested input gives an error instead of exhausting the stack.
    // The document itself is at depth 0 and a value at depth 200 still passes.
    if (depth > 200) return fail("too deep");
    space();
    if (pos_ >= s_.size()) return fail("end of text");
    const char c = s_[pos_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.type = Value::Type::string;
      return string(out.text);
    }
    if (c == 't' || c == 'f') {
      out.type = Value::Type::boolean;
      out.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    // The type is not set here: a fresh Value is already null.
    if (c == 'n') return literal("null");
    // Any other character lands here too, and number() reports it as a bad value.
    return number(out);
  }
  bool number(Value& out) {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // The cast matters: isdigit() is undefined for negative values, which bytes from 0x80 up give
    // where char is signed.
    if (pos_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[pos_])))
      return fail("bad value");
    // "0", "-0" and "0.5" pass; "01" is refused.
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() &&
        isdigit(static_cast<unsigned char>(s_[pos_ + 1])))
      return fail("leading zero");
    while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[pos_])))
        return fail("bad fraction");
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[pos_])))
        return fail("bad exponent");
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    out.type = Value::Type::number;
    // The digits are kept because a double cannot hold every integer: 9007199254740993 reads back
    // from number as 9007199254740992, but is exact in text.
    out.text = s_.substr(start, pos_ - start);
    out.number = std::strtod(out.text.c_str(), nullptr);
    return true;
  }
  // Appends a code point as one to four bytes, six bits in each continuation byte. U+20AC takes
  // the three-byte branch and becomes e2 82 ac.
  static void putUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  bool hex4(std::uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return fail("short escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      // pos_ moves on before the digit is checked, so the offset in a "bad escape" error is one
      // past the offending character.
      const char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9')
        cp |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        cp |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        cp |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return fail("bad escape");
    }
    return true;
  }
  bool string(std::string& out) {
    ++pos_;  // the quote
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail("unterminated escape");
        const char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xd800 && cp <= 0xdbff) {
              std::uint32_t low = 0;
              if (s_.compare(pos_, 2, "\\u") != 0) return fail("lone surrogate");
              pos_ += 2;
              if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return fail("bad surrogate");
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
              return fail("lone surrogate");
            }
            putUtf8(out, cp);
            break;
          }
          default:
            return fail("bad escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // UTF-8: must be well formed.
      std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      // n is 0 for a stray continuation byte and for c0 and c1, which could only begin overlong
      // forms; leads above f4 would go beyond U+10FFFF. The length check comes before the loop
      // below, which reads n bytes.
      if (n == 0 || c > 0xf4 || pos_ + n > s_.size()) return fail("bad UTF-8");
      for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s_[pos_ + i]) & 0xc0) != 0x80) return fail("bad UTF-8");
      out.append(s_, pos_, n);
      pos_ += n;
    }
  }
  bool array(Value& out, int depth) {
    out.type = Value::Type::array;
    ++pos_;
    space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      out.items.emplace_back();
      // Parsed in place. The recursion grows the child's own items, not this vector, so the
      // reference to the last item stays valid.
      if (!value(out.items.back(), depth + 1)) return false;
      space();
      if (pos_ >= s_.size()) return fail("unterminated array");
      if (s_[pos_] == ',') {
        // The next round must find a value, so the trailing comma in "[1,]" fails there with "bad
        // value".
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected , or ]");
    }
  }
  bool object(Value& out, int depth) {
    out.type = Value::Type::object;
    ++pos_;
    space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      space();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
      std::string key;
      if (!string(key)) return false;
      for (const auto& m : out.members)
        if (m.first == key) return fail("duplicate key");
      space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected :");
      ++pos_;
      // Built apart and moved in when complete, so a member whose value fails to parse is never
      // added.
      Value v;
      if (!value(v, depth + 1)) return false;
      out.members.emplace_back(std::move(key), std::move(v));
      space();
      if (pos_ >= s_.size()) return fail("unterminated object");
      if (s_[pos_] == ',') {
        // The loop now insists on a quote, which refuses a trailing comma before the closing
        // brace.
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("expected , or }");
    }
  }

  // A reference, not a copy: the text must outlive the parser, so do not construct one from a
  // temporary string.
  const std::string& s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace jsontest

#endif  // OXAPLW_TESTS_JSON_H
