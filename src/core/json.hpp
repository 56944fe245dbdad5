// A strict JSON reader that keeps the position of every value, for the
// manifest and the settings file: UTF-8 only, no byte-order mark, only space,
// tab, line feed and carriage return as whitespace, nothing but whitespace
// after the top-level value, nesting deeper than 128 levels rejected. Object
// members keep their order and duplicates, so decoders can name a duplicate
// key themselves. Error messages end with " at line {line} column {column}".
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
  uint64_t column = 0;  // 1-based column of the byte the reader stood on (0 before the first)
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
  Position end;    // position of the value's last byte

  // For a Number written as a non-negative integer that fits in 64 bits.
  std::optional<uint64_t> as_u64() const;
};

inline constexpr int max_depth = 128;

// Parses a whole document. The error's message is the reader's message with
// its position.
Result<Value> parse(std::string_view text);

// Writes `text` as a JSON string literal: quotes, backslash and control
// characters escaped, everything else as it is (UTF-8).
std::string quote(std::string_view text);

}  // namespace tervane::json
