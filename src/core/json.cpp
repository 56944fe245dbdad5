/*
 * Reads JSON token by token from a window of bytes, which is either the whole text or grows in
 * chunks from a source, and builds the Value tree that parse() returns. i_ is an index into the
 * window and base_ counts the bytes already dropped before it, so positions in messages stay right
 * while the window moves. A document is read as begin_document, then values through peek and the
 * calls for scalars and containers, then end_document. first_ and is_object_ form a stack with one
 * entry for each open container. An error goes straight up to the caller, with line and column in
 * its message.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace tervane::json {

// Newlines only ever appear in whitespace (strings reject raw control
// characters), so every byte of a token lies on the current line.
Position Reader::position_of(size_t k) const { return {line_, base_ + k - line_start_ + 1}; }

// True only when at least one byte was added. A failed read looks like the end of the text to the
// parser, and its cause is kept in source_error_.
bool Reader::more() {
  if (!source_ || exhausted_) return false;
  constexpr size_t chunk = 256 * 1024;
  const size_t used = window_.size();
  Result<size_t> got = size_t{0};
  // The callback returns the new length, so a failed read leaves the window's content as it was.
  // The min keeps a source that reports more than it was offered from stretching the string past
  // what was written.
  window_.resize_and_overwrite(used + chunk, [&](char* data, size_t) {
    got = source_(std::span(data + used, chunk));
    return used + (got ? std::min(*got, chunk) : 0);
  });
  // Growing may move the window's storage, so the view has to be taken again.
  s_ = window_;
  if (!got) source_error_ = std::move(got.error());
  if (!got || *got == 0) {
    exhausted_ = true;
    return false;
  }
  return true;
}

// Fewer than n bytes may remain when the source ends, so callers still check what they got. The
// min keeps the subtraction from wrapping if i_ lies past the end.
void Reader::fill(size_t n) {
  while (s_.size() - std::min(i_, s_.size()) < n && more()) {
  }
}

// Drops the bytes already read. This resets i_ and invalidates indexes and views into the window,
// so it runs only between tokens, never while a token's start is remembered.
void Reader::settle() {
  // Dropping at least half the window means no more bytes are moved than are dropped, which keeps
  // the total cost linear. A window of 256 KiB is first trimmed when i_ reaches 128 KiB.
  if (!source_ || i_ < 64 * 1024 || i_ < window_.size() / 2) return;
  window_.erase(0, i_);
  base_ += i_;
  i_ = 0;
  s_ = window_;
}

Error Reader::error(std::string_view message, size_t k) const { return error_at(message, position_of(k)); }

void Reader::skip_whitespace() {
  while (!eof()) {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i_;
    } else if (c == '\n') {
      ++i_;
      ++line_;
      // Stored as an offset into the whole text, so it stays valid after settle() resets i_. With
      // base_ 0 and a newline at index 5 it becomes 6, and the byte at index 6 gets column 1.
      line_start_ = base_ + i_;
    } else {
      break;
    }
  }
}

Status Reader::begin_document() {
  // A source may deliver its first bytes in small pieces; without three bytes at hand a mark could
  // go unseen.
  fill(3);
  if (s_.starts_with("\xEF\xBB\xBF")) return fail(error("byte-order mark is not allowed", 0));
  return {};
}

// Without this check a text such as "{} x" would pass, because reading a value stops at its end.
Status Reader::end_document() {
  skip_whitespace();
  if (!eof()) return fail(error("trailing characters", i_));
  return {};
}

// Consumes whitespace only, so it can be called again before the value is read. The first byte
// alone decides: "tru" is a Bool here and fails later in literal().
Result<Value::Kind> Reader::peek() {
  settle();
  skip_whitespace();
  if (eof()) return fail(error("EOF while parsing a value", i_));
  switch (byte()) {
    case '{':
      return Value::Kind::Object;
    case '[':
      return Value::Kind::Array;
    case '"':
      return Value::Kind::String;
    case 't':
    case 'f':
      return Value::Kind::Bool;
    case 'n':
      return Value::Kind::Null;
    default:
      if (byte() == '-' || (byte() >= '0' && byte() <= '9')) return Value::Kind::Number;
      return fail(error("expected value", i_));
  }
}

Result<Value> Reader::scalar() {
  auto kind = peek();
  if (!kind) return fail(std::move(kind.error()));
  Value out;
  out.kind = *kind;
  out.begin = position_of(i_);
  Status read;
  switch (*kind) {
    case Value::Kind::String:
      read = string(&out.text, &out.end);
      break;
    case Value::Kind::Bool:
      out.boolean = byte() == 't';
      read = literal(out.boolean ? "true" : "false", out);
      break;
    case Value::Kind::Null:
      read = literal("null", out);
      break;
    case Value::Kind::Number:
      read = number(out);
      break;
    default:
      // A container ends up here with its bracket unread.
      return fail(error("expected a null, boolean, number or string", i_));
  }
  if (!read) return fail(std::move(read.error()));
  return out;
}

Status Reader::string_value(std::string& out) {
  auto kind = peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Value::Kind::String) return fail(error("expected a string", i_));
  // string() appends, so old content has to go first. If the literal turns out malformed, out is
  // left with the part decoded so far.
  out.clear();
  return string(&out, nullptr);
}

Status Reader::skip() {
  // The depth on entry, so a value can be skipped inside containers that are already open. A loop
  // replaces recursion here, and a skipped object overwrites key_, which ends the life of a key
  // view handed out before.
  const size_t base = first_.size();
  for (;;) {
    auto kind = peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == Value::Kind::Array || *kind == Value::Kind::Object) {
      if (Status s = open(*kind); !s) return s;
    } else if (*kind == Value::Kind::String) {
      if (Status s = string(nullptr, nullptr); !s) return s;
    } else {
      Value ignored;
      if (Status s = *kind == Value::Kind::Number ? number(ignored)
                                                  : literal(*kind == Value::Kind::Null ? "null"
                                                            : byte() == 't'            ? "true"
                                                                                       : "false",
                                                            ignored);
          !s)
        return s;
    }
    // Up and out of every container that ends here, down into the next value.
    for (;;) {
      // For [1,{"a":2}] from depth 0, the depth goes to 1 and 2; after the 2, next_member closes
      // the object, next_element closes the array, and depth 0 ends the skip.
      if (first_.size() == base) return {};
      if (is_object_.back()) {
        auto key = next_member();
        if (!key) return fail(std::move(key.error()));
        if (*key) break;
      } else {
        auto more = next_element();
        if (!more) return fail(std::move(more.error()));
        if (*more) break;
      }
    }
  }
}

Status Reader::open(Value::Kind kind) {
  // The limit also bounds the recursion of read_tree, which goes one level deeper for each open
  // container.
  if (first_.size() + 1 > static_cast<size_t>(max_depth)) return fail(error("recursion limit exceeded", i_));
  ++i_;  // '[' or '{'
  first_.push_back(true);
  is_object_.push_back(kind == Value::Kind::Object);
  return {};
}

// The caller has already seen the closing bracket at i_. Its position is kept because the reader
// has moved past it by the time read_tree sets the value's end.
void Reader::close() {
  closed_at_ = position_of(i_++);
  first_.pop_back();
  is_object_.pop_back();
}

Status Reader::begin_array() {
  auto kind = peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Value::Kind::Array) return fail(error("expected `[`", i_));
  return open(*kind);
}

Status Reader::begin_object() {
  auto kind = peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != Value::Kind::Object) return fail(error("expected `{`", i_));
  return open(*kind);
}

Result<bool> Reader::next_element() {
  settle();
  skip_whitespace();
  // True until the first call after open(), so no comma is expected yet. A "[" at the end of the
  // text returns true here, and the following peek() reports the EOF.
  if (first_.back()) {
    first_.back() = false;
    if (!eof() && byte() == ']') {
      close();
      return false;
    }
    return true;
  }
  if (eof()) return fail(error("EOF while parsing a list", i_));
  if (byte() == ',') {
    ++i_;
    skip_whitespace();
    // Caught here because otherwise the next peek() would see the bracket and say only "expected
    // value".
    if (!eof() && byte() == ']') return fail(error("trailing comma", i_));
    return true;
  }
  if (byte() == ']') {
    close();
    return false;
  }
  return fail(error("expected `,` or `]`", i_));
}

// On success the reader stands just after the colon, and the caller must read or skip the value
// before calling again. An empty optional means the object has ended, which is different from a
// member whose key is the empty string.
Result<std::optional<std::string_view>> Reader::next_member() {
  settle();
  skip_whitespace();
  if (first_.back()) {
    first_.back() = false;
    if (!eof() && byte() == '}') {
      close();
      return std::optional<std::string_view>();
    }
  } else {
    if (eof()) return fail(error("EOF while parsing an object", i_));
    if (byte() == '}') {
      close();
      return std::optional<std::string_view>();
    }
    if (byte() != ',') return fail(error("expected `,` or `}`", i_));
    ++i_;
    skip_whitespace();
    if (!eof() && byte() == '}') return fail(error("trailing comma", i_));
  }
  if (eof()) return fail(error("EOF while parsing an object", i_));
  if (byte() != '"') return fail(error("key must be a string", i_));
  key_.clear();
  if (Status s = string(&key_, nullptr); !s) return fail(std::move(s.error()));
  skip_whitespace();
  if (eof()) return fail(error("EOF while parsing an object", i_));
  if (byte() != ':') return fail(error("expected `:`", i_));
  ++i_;
  // The view points into key_ and holds until the next member is read, nested ones included.
  return std::optional<std::string_view>(key_);
}

// Checks the word's letters and nothing after them: "truex" passes here and fails at the x when
// the next token is read.
Status Reader::literal(std::string_view word, Value& out) {
  for (char expected : word) {
    if (eof()) return fail(error("EOF while parsing a value", i_));
    if (s_[i_] != expected) return fail(error("invalid literal", i_));
    ++i_;
  }
  out.end = position_of(i_ - 1);
  return {};
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
Status Reader::number(Value& out) {
  // The index stays valid while the window grows, since settle() is not called inside a number.
  const size_t start = i_;
  const auto digit = [&] { return !eof() && byte() >= '0' && byte() <= '9'; };
  // Demands at least one digit, which is what refuses "-", "1." and "1e".
  auto digits = [&]() -> Status {
    if (eof()) return fail(error("EOF while parsing a value", i_));
    if (!digit()) return fail(error("invalid number", i_));
    while (digit()) ++i_;
    return {};
  };
  if (byte() == '-') ++i_;
  if (eof()) return fail(error("EOF while parsing a value", i_));
  if (byte() == '0') {
    ++i_;
    // A zero may stand alone or before a fraction or exponent, so "0.5" is fine and "01" is not.
    if (digit()) return fail(error("invalid number", i_));
  } else if (auto ok = digits(); !ok) {
    return ok;
  }
  if (!eof() && byte() == '.') {
    ++i_;
    if (auto ok = digits(); !ok) return ok;
  }
  if (!eof() && (byte() == 'e' || byte() == 'E')) {
    ++i_;
    if (!eof() && (byte() == '+' || byte() == '-')) ++i_;
    if (auto ok = digits(); !ok) return ok;
  }
  out.kind = Value::Kind::Number;
  const std::string_view written = s_.substr(start, i_ - start);
  if (written.size() <= text::log_text_limit) {
    out.text.assign(written);
  } else {
    // Far too long for any integer of 64 bits: keep only what a message shows.
    out.text.assign(written.substr(0, text::log_text_limit));
    // The ellipsis is not made of digits, so as_u64 returns nullopt for a shortened number.
    out.text += "\xE2\x80\xA6";
  }
  out.end = position_of(i_ - 1);
  return {};
}

namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Four hex digits after "\u"; i_ stands on the first.
Result<uint32_t> Reader::hex4() {
  // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14, then 14 * 16 + 9 =
  // 233, which is U+00E9.
  uint32_t unit = 0;
  for (int k = 0; k < 4; ++k) {
    if (eof()) return fail(error("EOF while parsing a string", i_));
    const int d = hex_digit(byte());
    if (d < 0) return fail(error("invalid escape", i_));
    unit = unit * 16 + static_cast<uint32_t>(d);
    ++i_;
  }
  return unit;
}

// An escape sequence; i_ stands on the backslash. Appends the character to
// `out` unless it is null.
Status Reader::escape(std::string* out) {
  // Kept so that an error about a lone surrogate points at the backslash, not at the digits.
  const size_t start = i_;
  ++i_;
  if (eof()) return fail(error("EOF while parsing a string", i_));
  const char c = s_[i_++];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return fail(error("invalid escape", i_ - 1));
  }
  if (c != 'u') {
    if (out) *out += plain;
    return {};
  }
  auto unit = hex4();
  if (!unit) return fail(std::move(unit.error()));
  uint32_t cp = *unit;
  // A trailing surrogate is valid only as the second half of a pair, and that half is consumed
  // below.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone trailing surrogate in hex escape", start));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    fill(2);
    const std::string_view next = s_.substr(i_, 2);
    if (next != "\\u") {
      // Tells a text that ends where the second escape could still follow from one that goes on
      // with something else.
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
  if (out) text::append_utf8(*out, cp);
  return {};
}

namespace {

// Whether none of the eight bytes at `p` ends a run of plain string
// characters: a quote, a backslash, a control character or a byte of a
// multi-byte UTF-8 sequence. Each test below is exact for "any of the eight"
// (the usual bit tricks for a zero byte and a byte below a bound).
bool plain_word(const char* p) {
  constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
  uint64_t w;
  // memcpy because p need not be aligned. Byte order does not matter, since only zero or nonzero
  // is read from the result.
  std::memcpy(&w, p, sizeof w);
  // XOR with a repeated character turns each match into a zero byte, and subtracting one from zero
  // sets its high bit. A borrow can mark a neighbour wrongly, but only when a real match lies
  // below it, so the answer for the whole word holds.
  const auto has_zero = [&](uint64_t x) { return (x - ones) & ~x & high; };
  const uint64_t special = (w & high)                         // 0x80 and above
                           | ((w - ones * 0x20) & ~w & high)  // below 0x20
                           | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
  return special == 0;
}

}  // namespace

// A string literal; i_ stands on the opening quote. The decoded text is
// appended to `out` and the closing quote's position stored in `end`, each
// unless null.
Status Reader::string(std::string* out, Position* end) {
  ++i_;
  for (;;) {
    // Copy runs of plain characters at once, eight bytes to a step while
    // none of the eight needs a closer look.
    const size_t run = i_;
    while (i_ + 8 <= s_.size() && plain_word(s_.data() + i_)) i_ += 8;
    // Finishes byte by byte: the tail shorter than eight, or the word that holds a special byte,
    // up to the exact place.
    while (i_ < s_.size()) {
      const unsigned char c = byte();
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    // If the window ended in the middle of a run, this part is stored and the next round starts a
    // new run behind it.
    if (out) out->append(s_.substr(run, i_ - run));
    if (eof()) return fail(error("EOF while parsing a string", i_));
    const unsigned char c = byte();
    if (c == '"') {
      if (end) *end = position_of(i_);
      ++i_;
      return {};
    }
    if (c == '\\') {
      if (auto ok = escape(out); !ok) return ok;
    } else if (c < 0x20) {
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string", i_));
    } else if (c < 0x80) {
      continue;  // more plain characters, read after the window grew
    } else {
      // A UTF-8 sequence has at most four bytes, so if it still looks cut short after this, the
      // text itself ends there.
      fill(4);
      bool cut_short = false;
      const size_t length = text::utf8_sequence_length(s_, i_, &cut_short);
      // Tested before the zero length, because a cut sequence also has length 0 and would be
      // reported as invalid UTF-8.
      if (cut_short) return fail(error("EOF while parsing a string", s_.size()));
      if (length == 0) return fail(error("invalid UTF-8 in string", i_));
      if (out) out->append(s_.substr(i_, length));
      i_ += length;
    }
  }
}

namespace {

// One value and everything in it, as a tree.
Status read_tree(Reader& reader, Value& out) {
  auto kind = reader.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == Value::Kind::Array) {
    out.kind = *kind;
    // peek() has already skipped the whitespace, so this is the opening bracket itself.
    out.begin = reader.position();
    if (Status s = reader.begin_array(); !s) return s;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      // The reference to the new element stays valid, because the recursive call grows only that
      // element's own lists.
      if (Status s = read_tree(reader, out.items.emplace_back()); !s) return s;
    }
    out.end = reader.closed_at();
    return {};
  }
  if (*kind == Value::Kind::Object) {
    out.kind = *kind;
    out.begin = reader.position();
    if (Status s = reader.begin_object(); !s) return s;
    for (;;) {
      auto key = reader.next_member();
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      // Repeated keys are kept in file order; refusing them is left to the code that reads the
      // tree.
      auto& member = out.members.emplace_back();
      // Copied before the recursion, since a nested object would overwrite the reader's key.
      member.first.assign(**key);
      if (Status s = read_tree(reader, member.second); !s) return s;
    }
    out.end = reader.closed_at();
    return {};
  }
  auto value = reader.scalar();
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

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
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a last digit of 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  if (Status s = reader.begin_document(); !s) return fail(std::move(s.error()));
  Value root;
  if (Status s = read_tree(reader, root); !s) return fail(std::move(s.error()));
  if (Status s = reader.end_document(); !s) return fail(std::move(s.error()));
  return root;
}

// Bytes from 0x7F up are copied as they are, so the result is valid JSON only when the input is
// valid UTF-8.
std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, a byte of 0x80 or more would be negative and be taken for a control
    // character below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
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
    // The spelling decides, not the value: 1e3 is called floating point although it is whole.
    case Value::Kind::Number:
      // The reader already cut a long number short.
      if (value.text.find_first_of(".eE") == std::string::npos) return fmt::format("integer `{}`", value.text);
      return fmt::format("floating point `{}`", value.text);
    case Value::Kind::String: {
      // Cut before quoting, so that the limit cannot split an escape sequence.
      const std::string_view shown = text::cut_utf8(value.text, text::log_text_limit);
      std::string quoted = quote(shown);
      if (shown.size() < value.text.size()) quoted.insert(quoted.size() - 1, "\xE2\x80\xA6");
      // quote() leaves DEL and the C1 controls as they are.
      return "string " + text::escape_for_log(quoted, quoted.size() * 6);
    }
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

// For a value of the wrong kind, such as a number where a path belongs.
Error invalid_type(const Value& value, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", describe(value), expected), value.begin);
}

// For a value of the right kind whose content is refused, such as a rate of 1.5.
Error invalid_value(const Value& value, std::string_view expected) {
  return error_at(fmt::format("invalid value: {}, expected {}", describe(value), expected), value.begin);
}

}  // namespace tervane::json
