#include "core/json.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace tervane::json {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> document() {
    if (s_.starts_with("\xEF\xBB\xBF")) return fail(error("byte-order mark is not allowed", 0));
    Value root;
    if (auto ok = value(root, 0); !ok) return fail(std::move(ok.error()));
    skip_whitespace();
    if (i_ < s_.size()) return fail(error("trailing characters", i_));
    return root;
  }

 private:
  // Newlines only ever appear in whitespace (strings reject raw control
  // characters), so every byte of a token lies on the current line.
  Position position(size_t k) const { return {line_, k - line_start_ + 1}; }

  Error error(std::string_view message, size_t k) const { return error_at(message, position(k)); }

  bool eof() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  Status value(Value& out, int depth) {
    skip_whitespace();
    if (eof()) return fail(error("EOF while parsing a value", i_));
    out.begin = position(i_);
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Value::Kind::String;
        return string(out.text, out.end);
      case 't':
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        return literal("true", out);
      case 'f':
        out.kind = Value::Kind::Bool;
        return literal("false", out);
      case 'n':
        out.kind = Value::Kind::Null;
        return literal("null", out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail(error("expected value", i_));
    }
  }

  Status literal(std::string_view word, Value& out) {
    for (char expected : word) {
      if (eof()) return fail(error("EOF while parsing a value", i_));
      if (s_[i_] != expected) return fail(error("invalid literal", i_));
      ++i_;
    }
    out.end = position(i_ - 1);
    return {};
  }

  bool digit() const { return !eof() && peek() >= '0' && peek() <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Status number(Value& out) {
    const size_t start = i_;
    auto digits = [&]() -> Status {
      if (eof()) return fail(error("EOF while parsing a value", i_));
      if (!digit()) return fail(error("invalid number", i_));
      while (digit()) ++i_;
      return {};
    };
    if (peek() == '-') ++i_;
    if (eof()) return fail(error("EOF while parsing a value", i_));
    if (peek() == '0') {
      ++i_;
      if (digit()) return fail(error("invalid number", i_));
    } else if (auto ok = digits(); !ok) {
      return ok;
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (auto ok = digits(); !ok) return ok;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (auto ok = digits(); !ok) return ok;
    }
    out.kind = Value::Kind::Number;
    out.text.assign(s_.substr(start, i_ - start));
    out.end = position(i_ - 1);
    return {};
  }

  Status array(Value& out, int depth) {
    if (depth > max_depth) return fail(error("recursion limit exceeded", i_));
    out.kind = Value::Kind::Array;
    ++i_;  // '['
    skip_whitespace();
    if (!eof() && peek() == ']') {
      out.end = position(i_++);
      return {};
    }
    for (;;) {
      Value& item = out.items.emplace_back();
      if (auto ok = value(item, depth); !ok) return ok;
      skip_whitespace();
      if (eof()) return fail(error("EOF while parsing a list", i_));
      if (peek() == ',') {
        ++i_;
        skip_whitespace();
        if (!eof() && peek() == ']') return fail(error("trailing comma", i_));
        continue;
      }
      if (peek() == ']') {
        out.end = position(i_++);
        return {};
      }
      return fail(error("expected `,` or `]`", i_));
    }
  }

  Status object(Value& out, int depth) {
    if (depth > max_depth) return fail(error("recursion limit exceeded", i_));
    out.kind = Value::Kind::Object;
    ++i_;  // '{'
    skip_whitespace();
    if (!eof() && peek() == '}') {
      out.end = position(i_++);
      return {};
    }
    for (;;) {
      if (eof()) return fail(error("EOF while parsing an object", i_));
      if (peek() != '"') return fail(error("key must be a string", i_));
      auto& member = out.members.emplace_back();
      Position key_end;
      if (auto ok = string(member.first, key_end); !ok) return ok;
      skip_whitespace();
      if (eof()) return fail(error("EOF while parsing an object", i_));
      if (peek() != ':') return fail(error("expected `:`", i_));
      ++i_;
      if (auto ok = value(member.second, depth); !ok) return ok;
      skip_whitespace();
      if (eof()) return fail(error("EOF while parsing an object", i_));
      if (peek() == ',') {
        ++i_;
        skip_whitespace();
        if (!eof() && peek() == '}') return fail(error("trailing comma", i_));
        continue;
      }
      if (peek() == '}') {
        out.end = position(i_++);
        return {};
      }
      return fail(error("expected `,` or `}`", i_));
    }
  }

  static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; i_ stands on the first.
  Result<uint32_t> hex4() {
    uint32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(error("EOF while parsing a string", i_));
      const int d = hex_digit(peek());
      if (d < 0) return fail(error("invalid escape", i_));
      unit = unit * 16 + static_cast<uint32_t>(d);
      ++i_;
    }
    return unit;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // An escape sequence; i_ stands on the backslash.
  Status escape(std::string& out) {
    const size_t start = i_;
    ++i_;
    if (eof()) return fail(error("EOF while parsing a string", i_));
    const char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return fail(error("invalid escape", i_ - 1));
    }
    auto unit = hex4();
    if (!unit) return fail(std::move(unit.error()));
    uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone trailing surrogate in hex escape", start));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const std::string_view next = s_.substr(i_, 2);
      if (next != "\\u") {
        if (next.size() < 2 && std::string_view("\\u").starts_with(next))
          return fail(error("EOF while parsing a string", s_.size()));
        return fail(error("lone leading surrogate in hex escape", start));
      }
      const size_t second = i_;
      i_ += 2;
      auto low = hex4();
      if (!low) return fail(std::move(low.error()));
      if (*low < 0xDC00 || *low > 0xDFFF) return fail(error("invalid surrogate pair in hex escape", second));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  // Length of the well-formed UTF-8 sequence at i_ (a non-ASCII lead byte),
  // 0 when it is malformed, or npos when the input ends inside it.
  size_t utf8_sequence() const {
    const unsigned char lead = peek();
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;  // no overlong forms
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;  // no overlong forms
      if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return 0;
    }
    for (size_t k = 1; k < length; ++k) {
      if (i_ + k >= s_.size()) return std::string_view::npos;
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return length;
  }

  // A string literal; i_ stands on the opening quote. `end` receives the
  // position of the closing quote.
  Status string(std::string& out, Position& end) {
    ++i_;
    for (;;) {
      // Copy runs of plain characters at once.
      const size_t run = i_;
      while (i_ < s_.size()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (eof()) return fail(error("EOF while parsing a string", i_));
      const unsigned char c = peek();
      if (c == '"') {
        end = position(i_++);
        return {};
      }
      if (c == '\\') {
        if (auto ok = escape(out); !ok) return ok;
      } else if (c < 0x20) {
        return fail(error("control character (\\u0000-\\u001F) found while parsing a string", i_));
      } else {
        const size_t length = utf8_sequence();
        if (length == std::string_view::npos) return fail(error("EOF while parsing a string", s_.size()));
        if (length == 0) return fail(error("invalid UTF-8 in string", i_));
        out.append(s_.substr(i_, length));
        i_ += length;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  uint64_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

std::string at(std::string_view message, Position position) {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

Error error_at(std::string_view message, Position position) { return Error(at(message, position)); }

std::optional<uint64_t> Value::as_u64() const {
  if (kind != Kind::Number || text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;  // sign, fraction or exponent
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      if (value.text.find_first_of(".eE") == std::string::npos)
        return fmt::format("integer `{}`", value.text);
      return fmt::format("floating point `{}`", value.text);
    case Value::Kind::String:
      return "string " + quote(value.text);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& value, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", describe(value), expected), value.begin);
}

Error invalid_value(const Value& value, std::string_view expected) {
  return error_at(fmt::format("invalid value: {}, expected {}", describe(value), expected), value.begin);
}

}  // namespace tervane::json
