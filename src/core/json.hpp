// A strict JSON reader that keeps the position of every value, for the
// manifest and the settings file, in two forms: `Reader`, a pull reader that
// stores nothing but what its caller takes (the manifest is decoded entry by
// entry and unknown values are skipped), and `parse`, which builds a whole
// tree with it (for small documents). The rules: UTF-8 only, no byte-order mark, only space,
// tab, line feed and carriage return as whitespace, nothing but whitespace
// after the top-level value, nesting deeper than 128 levels rejected. Object
// members keep their order and duplicates, so decoders can name a duplicate
// key themselves. Error messages end with " at line {line} column {column}".
//
// Positions: lines are counted from 1 and advance at each line feed; columns
// are 1-based byte columns within the line (a multi-byte character takes
// several columns). An error points at the offending byte; an error at the
// end of the input points just past the last byte (line 1 column 1 for an
// empty input, column 1 of a new line after a final line feed).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tervane::json {

struct Position {
  uint64_t line = 1;    // 1-based
  uint64_t column = 1;  // 1-based byte column within the line
};

// "{message} at line {line} column {column}"
std::string at(std::string_view message, Position position);

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;          // String: the decoded text; Number: the number exactly as written
  std::vector<Value> items;  // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in document order
  Position begin;                                      // position of the value's first byte
  Position end;  // position of the value's last byte (the closing bracket of a container)

  // Defined below the class: `members` holds pairs of this very type, which
  // some compilers instantiate only once Value is complete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // For a Number written as a non-negative integer (no sign, fraction or
  // exponent) that fits in 64 bits.
  std::optional<uint64_t> as_u64() const;

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

inline constexpr int max_depth = 128;

// A pull reader over a document held in memory. The caller walks the values
// in document order: peek() names the kind of the next value, scalar() reads
// a null, boolean, number or string, skip() passes over any value without
// storing it, and the begin_/next_ calls walk arrays and objects. Every call
// that fails returns the reader's message with its position; after a failure
// the reader must not be used further. Nesting is limited to max_depth.
class Reader {
 public:
  // Where a document that is not held whole in memory comes from: fills the
  // buffer with up to its size in bytes, and returns how many (0 at the end).
  using Source = std::function<Result<size_t>(std::span<char>)>;

  explicit Reader(std::string_view text) : s_(text) {}
  // Reads the document from `source` as it goes, holding only a window of it
  // (the value being read and a little more). A failure of the source reads
  // as the end of the document; source_error() then holds it.
  explicit Reader(Source source) : source_(std::move(source)) {}

  // The source's failure, when it failed.
  const std::optional<Error>& source_error() const { return source_error_; }

  // Before the first value: a byte-order mark is refused.
  Status begin_document();
  // After the top-level value: nothing but whitespace may follow.
  Status end_document();

  // The kind of the next value, after whitespace. Fails at the end of the
  // input and on a byte that starts no value.
  Result<Value::Kind> peek();
  // The position of the next value's first byte; valid after peek().
  Position position() const { return position_of(i_); }

  // Reads the next value, which must be a null, boolean, number or string
  // (see peek()). A number longer than log_text_limit bytes is never a valid
  // integer of 64 bits; its text is kept cut short, for messages.
  Result<Value> scalar();
  // Reads the next value, which must be a string (see peek()), into `out`
  // (replacing what it held): scalar() without a Value, and reusing the
  // room `out` already has.
  Status string_value(std::string& out);
  // Passes over the next value of any kind, checking it, storing nothing.
  Status skip();

  // Consumes the opening bracket of the next value, an array.
  Status begin_array();
  // True when another element follows (the reader then stands before it:
  // read or skip it before the next call); false once the closing bracket
  // has been read.
  Result<bool> next_element();
  // Consumes the opening brace of the next value, an object.
  Status begin_object();
  // The next member's key, and the reader stands before its value (read or
  // skip it before the next call); nullopt once the closing brace has been
  // read. The key is valid until the next call.
  Result<std::optional<std::string_view>> next_member();
  // The position of the closing bracket or brace read last.
  Position closed_at() const { return closed_at_; }

 private:
  Position position_of(size_t k) const;
  Error error(std::string_view message, size_t k) const;
  // At the end of the input: no byte at i_, and none more from the source.
  bool eof() { return i_ >= s_.size() && !more(); }
  // Appends the source's next bytes to the window; false at its end.
  bool more();
  // Makes `n` bytes from i_ on readable, as far as the input goes.
  void fill(size_t n);
  // Drops the bytes before i_ from the window, when they are many. Only
  // called where no offset into the window is held but i_.
  void settle();
  unsigned char byte() const { return static_cast<unsigned char>(s_[i_]); }
  void skip_whitespace();
  Status open(Value::Kind kind);
  void close();
  Status literal(std::string_view word, Value& out);
  Status number(Value& out);
  Result<uint32_t> hex4();
  Status escape(std::string* out);
  Status string(std::string* out, Position* end);

  std::string_view s_;  // the window: the text, or the part of the source's bytes kept
  size_t i_ = 0;        // in the window
  uint64_t base_ = 0;   // the document offset of the window's first byte
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;  // the document offset where the line begins
  Source source_;
  std::string window_;  // the source's bytes, from base_ on
  bool exhausted_ = false;
  std::optional<Error> source_error_;
  std::vector<bool> first_;  // per open container: nothing read from it yet
  std::vector<bool> is_object_;
  Position closed_at_;
  std::string key_;
};

// Parses a whole document into a tree. The error's message is the reader's
// message with its position.
Result<Value> parse(std::string_view text);

// Writes `text` as a JSON string literal: quotes, backslash and control
// characters escaped, everything else as it is (UTF-8).
std::string quote(std::string_view text);

// Helpers for decoders built on the reader, so that every decoder words its
// type errors alike.
//
// What a value is, for messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map". Long numbers
// and strings are cut with "…", and control characters are escaped, so a
// message stays one line of a few hundred bytes.
std::string describe(const Value& value);
// "invalid type: {describe(value)}, expected {expected}" at the value.
Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: {describe(value)}, expected {expected}" at the value.
Error invalid_value(const Value& value, std::string_view expected);
// "{message}" at a position.
Error error_at(std::string_view message, Position position);

}  // namespace tervane::json
