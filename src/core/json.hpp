// A strict JSON reader that keeps the position of every value, for the
// manifest and the settings file: UTF-8 only, no byte-order mark, only space,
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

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
  std::string text;  // String: the decoded text; Number: the number exactly as written
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in document order
  Position begin;  // position of the value's first byte
  Position end;    // position of the value's last byte (the closing bracket of a container)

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

// Parses a whole document. The error's message is the reader's message with
// its position.
Result<Value> parse(std::string_view text);

// Writes `text` as a JSON string literal: quotes, backslash and control
// characters escaped, everything else as it is (UTF-8).
std::string quote(std::string_view text);

// Helpers for decoders built on the reader, so that every decoder words its
// type errors alike.
//
// What a value is, for messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);
// "invalid type: {describe(value)}, expected {expected}" at the value.
Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: {describe(value)}, expected {expected}" at the value.
Error invalid_value(const Value& value, std::string_view expected);
// "{message}" at a position.
Error error_at(std::string_view message, Position position);

}  // namespace tervane::json
