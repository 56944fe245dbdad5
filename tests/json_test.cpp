/*
 * Fixes the exact behaviour of a strict JSON parser: the values it builds, the line and column of
 * each, and the wording of its errors. The same rules are then checked on Reader, which walks a
 * document step by step and can take its bytes from a text or from a source that hands them over
 * in pieces. The helper walk turns such a pass into one trace string, so two readers can be
 * compared by comparing strings. Lines and columns start at 1, columns count bytes, and an end
 * position names the last byte of a value, not the one after it.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tervane::json {
namespace {

using Kind = Value::Kind;

// The columns follow from the second line: two spaces, then "a" in 3 to 5, the colon in 6 and the
// bracket in 8. The number -2.5e3 has six bytes starting at 12, so it ends at 17.
TEST(Json, ReadsEveryKindWithPositions) {
  const auto doc = parse("{\n  \"a\": [1, -2.5e3, true, false, null],\n  \"b\": \"x\"\n}\n");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->kind, Kind::Object);
  ASSERT_EQ(doc->members.size(), 2u);
  EXPECT_EQ(doc->members[0].first, "a");
  const Value& a = doc->members[0].second;
  ASSERT_EQ(a.kind, Kind::Array);
  ASSERT_EQ(a.items.size(), 5u);
  EXPECT_EQ(a.items[0].kind, Kind::Number);
  // A number keeps its text as written; no conversion happens while parsing.
  EXPECT_EQ(a.items[1].text, "-2.5e3");
  EXPECT_TRUE(a.items[2].boolean);
  EXPECT_EQ(a.items[3].kind, Kind::Bool);
  EXPECT_FALSE(a.items[3].boolean);
  EXPECT_TRUE(a.items[4].is_null());
  EXPECT_EQ(a.begin.line, 2u);
  EXPECT_EQ(a.begin.column, 8u);
  EXPECT_EQ(a.end.column, 37u);
  EXPECT_EQ(a.items[1].begin.column, 12u);
  EXPECT_EQ(a.items[1].end.column, 17u);
  const Value& b = doc->members[1].second;
  EXPECT_EQ(b.text, "x");
  EXPECT_EQ(b.begin.line, 3u);
  EXPECT_EQ(b.begin.column, 8u);
  EXPECT_EQ(b.end.column, 10u);
  EXPECT_EQ(doc->begin.line, 1u);
  EXPECT_EQ(doc->begin.column, 1u);
  EXPECT_EQ(doc->end.line, 4u);
  EXPECT_EQ(doc->end.column, 1u);
}

// The parser neither merges nor rejects a repeated key: both values of "b" stay, each in its own
// place, and choosing between them is left to the caller.
TEST(Json, KeepsMembersInOrderWithDuplicates) {
  const auto doc = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "b");
  EXPECT_EQ(doc->members[1].first, "a");
  EXPECT_EQ(doc->members[2].first, "b");
  EXPECT_EQ(doc->members[2].second.text, "3");
}

TEST(Json, DecodesEscapesAndKeepsUtf8) {
  struct Case {
    std::string input;
    std::string decoded;
  };
  // Besides the escapes, the cases hold a NUL, which needs an explicit length in the expected
  // string, the highest code point U+10FFFF, and a raw 0x7F, which is not among the refused
  // control characters.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // U+1F600 from a surrogate pair
      {R"("\u0000x")", std::string("\0x", 2)},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\"\x7F\"", "\x7F"},
      {" \t\r\n\"\" \t\r\n", ""},
  };
  for (const Case& c : cases) {
    const auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error().message();
    EXPECT_EQ(v->kind, Kind::String) << c.input;
    EXPECT_EQ(v->text, c.decoded) << c.input;
  }
}

// Plain characters are scanned several at a time: an escape, a multi-byte
// character, a control character or the closing quote is still found at
// every offset within such a step, and no byte before or after it is lost.
TEST(Json, FindsWhatEndsAPlainRunAtEveryOffset) {
  struct Case {
    std::string written;
    std::string decoded;  // empty: a control character, refused where it stands
  };
  const Case cases[] = {
      {"\\n", "\n"}, {"\\\\", "\\"}, {"\xC3\xA9", "\xC3\xA9"}, {"\x7F", "\x7F"}, {"~", "~"}, {"\x1F", ""}, {"\t", ""},
  };
  for (const Case& c : cases) {
    for (size_t k = 0; k < 20; ++k) {
      // The filler is 19 bytes in all, so only the position of the tested character moves, from
      // right after the opening quote to right before the closing one.
      const std::string before(k, 'a'), after(19 - k, 'b');
      const std::string input = fmt::format("\"{}{}{}\"", before, c.written, after);
      const auto v = parse(input);
      if (c.decoded.empty()) {
        ASSERT_FALSE(v) << input;
        // The opening quote is column 1 and the k filler bytes take columns 2 to k + 1, so the
        // control character stands at k + 2. With k = 3 that is column 5.
        EXPECT_EQ(
            v.error().message(),
            fmt::format("control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}", k + 2));
      } else {
        ASSERT_TRUE(v) << input << ": " << v.error().message();
        EXPECT_EQ(v->text, before + c.decoded + after) << input;
      }
    }
  }
  // The closing quote, and an unclosed string, at every offset.
  const std::string plain(20, 'a');
  for (size_t k = 0; k <= plain.size(); ++k) {
    const auto closed = parse(fmt::format("\"{}\"", plain.substr(0, k)));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->text, plain.substr(0, k));
    // The end of the input is reported one column past the last byte: with k = 0 only the quote is
    // there and the error is at column 2.
    const auto open = parse(fmt::format("\"{}", plain.substr(0, k)));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), fmt::format("EOF while parsing a string at line 1 column {}", k + 2));
  }
}

TEST(Json, RejectsMalformedDocumentsWithPosition) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Each column names the byte that decides the error. A bad escape is reported at the wrong
  // character, a lone surrogate at the backslash of its escape, a mismatched pair at the backslash
  // of the second escape, and broken UTF-8 at the first byte of the sequence. Input that stops too
  // early gives an EOF error, even inside a literal: "tru" ends at column 4, while "trUe" is
  // already wrong at column 3.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   \n  ", "EOF while parsing a value at line 2 column 3"},
      {"\xEF\xBB\xBF{}", "byte-order mark is not allowed at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n}", "trailing characters at line 2 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\f1", "expected value at line 1 column 1"},  // form feed is not whitespace
      {"\xC2\xA0"
       "1",
       "expected value at line 1 column 1"},  // nor is a no-break space
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\":1\n", "EOF while parsing an object at line 2 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"[", "EOF while parsing a value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trUe", "invalid literal at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 8"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 9"},
      {"\"\\ud800\\n\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "invalid surrogate pair in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"a\xFF\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},          // overlong "/"
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 in string at line 1 column 2"},      // overlong "/"
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // above U+10FFFF
      {"\"\xC3(\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 4"},
      {"[\"\xC3\xA9\", x]", "expected value at line 1 column 8"},  // columns count bytes
  };
  for (const Case& c : cases) {
    const auto v = parse(c.input);
    ASSERT_FALSE(v) << "accepted: " << c.input;
    EXPECT_EQ(v.error().message(), c.message) << c.input;
  }
}

TEST(Json, LimitsNestingTo128Levels) {
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  EXPECT_TRUE(parse(nested(max_depth, '[', ']')));
  const auto deep = parse(nested(max_depth + 1, '[', ']'));
  ASSERT_FALSE(deep);
  // Each bracket takes one column, so the first one over the limit, the 129th, is also the
  // reported column.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  for (int k = 0; k < max_depth; ++k) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(max_depth, '}')));
  // The empty object is itself level 129, so it is refused although it has no members.
  EXPECT_FALSE(parse(objects + "{}" + std::string(max_depth, '}')));
  // Far too deep must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

// All these inputs parse; the conversion is what refuses them. One more than UINT64_MAX must give
// no value instead of wrapping to 0, and the written form counts: -0, 1.0 and 1e3 are refused
// although they stand for whole numbers.
TEST(Json, AsU64AcceptsOnlyPlainNonNegativeIntegers) {
  struct Case {
    std::string input;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(v->as_u64(), c.expected) << c.input;
  }
}

TEST(Json, QuoteEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("C:\\Users\\me \"x\""), R"("C:\\Users\\me \"x\"")");
  EXPECT_EQ(quote("\n\t\r\b\f"), R"("\n\t\r\b\f")");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(quote(std::string("\0\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
  // Quote leaves 0x7F, the slash and multi-byte characters as they are.
  EXPECT_EQ(quote("\x7F/\xC3\xA9\xE2\x80\x94"), "\"\x7F/\xC3\xA9\xE2\x80\x94\"");
  // What quote writes, the reader reads back unchanged.
  std::string all;
  // Covers every ASCII character but NUL, which is checked on its own above.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xF0\x9F\x98\x80";
  const auto back = parse(quote(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, all);
}

TEST(Json, TypeErrorsDescribeTheValueAndPointAtIt) {
  const auto doc = parse("[5, 1.5, -2, \"a\\\"b\", true, null, [], {}]");
  ASSERT_TRUE(doc);
  const char* expected[] = {
      "invalid type: integer `5`, expected a string at line 1 column 2",
      "invalid type: floating point `1.5`, expected a string at line 1 column 5",
      "invalid type: integer `-2`, expected a string at line 1 column 10",
      "invalid type: string \"a\\\"b\", expected a string at line 1 column 14",
      "invalid type: boolean `true`, expected a string at line 1 column 22",
      "invalid type: null, expected a string at line 1 column 28",
      "invalid type: sequence, expected a string at line 1 column 34",
      "invalid type: map, expected a string at line 1 column 38",
  };
  // Must stop the test on a mismatch, since the loop indexes expected by the number of items.
  ASSERT_EQ(doc->items.size(), std::size(expected));
  for (size_t k = 0; k < doc->items.size(); ++k)
    EXPECT_EQ(invalid_type(doc->items[k], "a string").message(), expected[k]);
  EXPECT_EQ(invalid_value(doc->items[2], "u64").message(),
            "invalid value: integer `-2`, expected u64 at line 1 column 10");
}

TEST(JsonReader, WalksValuesAndSkipsOthersWithTheSameRules) {
  Reader reader("{\"skip\": {\"a\": [1, {\"b\": null}], \"c\": \"\\u00e9\"},\n \"keep\": \"x\", \"list\": [true, []]}");
  ASSERT_TRUE(reader.begin_document());
  ASSERT_TRUE(reader.begin_object());
  std::vector<std::string> seen;
  for (;;) {
    // The result has two layers: a failed one is an error in the document, a successful but empty
    // one is the closing brace.
    auto key = reader.next_member();
    ASSERT_TRUE(key) << key.error().message();
    if (!*key) break;
    const std::string name(**key);
    if (name == "keep") {
      auto value = reader.scalar();
      ASSERT_TRUE(value);
      seen.push_back(name + "=" + value->text);
      EXPECT_EQ(value->begin.line, 2u);
      EXPECT_EQ(value->begin.column, 10u);
    } else {
      // The value of a member has to be consumed, by skip or by a read, before the loop asks for
      // the next key.
      ASSERT_TRUE(reader.skip());
      seen.push_back(name + " skipped");
    }
  }
  // Counted on the second line, where the closing brace of the outer object is the 33rd byte.
  EXPECT_EQ(reader.closed_at().column, 33u);
  EXPECT_TRUE(reader.end_document());
  EXPECT_EQ(seen, (std::vector<std::string>{"skip skipped", "keep=x", "list skipped"}));

  // A skipped value is checked as strictly as one that is read.
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"[1, {\"a\": \"\xFF\"}]", "invalid UTF-8 in string at line 1 column 12"},
      {"[1, {\"a\" 2}]", "expected `:` at line 1 column 10"},
      {"[01]", "invalid number at line 1 column 3"},
      {"{\"a\": [1,]}", "trailing comma at line 1 column 10"},
      {"[\"\\ud800\"]", "lone leading surrogate in hex escape at line 1 column 3"},
      {std::string(max_depth + 1, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    Reader skipping(c.input);
    // Called as the first step on a fresh reader, so the whole document is the value being
    // skipped.
    const auto skipped = skipping.skip();
    ASSERT_FALSE(skipped) << c.input;
    EXPECT_EQ(skipped.error().message(), c.message) << c.input;
  }
  // Far too deep must fail cleanly, not exhaust the stack.
  const std::string brackets(100000, '[');
  Reader deep(brackets);
  EXPECT_FALSE(deep.skip());
}

TEST(Json, MessagesCutLongValuesAndEscapeControls) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // The opening bracket and quote, 100000 letters, the closing quote, the comma and the space fill
  // columns 1 to 100005, so the number starts at 100006.
  const auto doc = parse("[\"" + std::string(100000, 'x') + "\", " + std::string(100000, '7') + ", \"a\x7F\xC2\x9B\"]");
  ASSERT_TRUE(doc);
  // The text is cut after 300 characters and the ellipsis goes inside the closing quote, so a huge
  // value cannot flood the message.
  EXPECT_EQ(invalid_type(doc->items[0], "a number").message(),
            "invalid type: string \"" + std::string(300, 'x') + ellipsis + "\", expected a number at line 1 column 2");
  EXPECT_EQ(invalid_value(doc->items[1], "u64").message(),
            "invalid value: integer `" + std::string(300, '7') + ellipsis + "`, expected u64 at line 1 column 100006");
  EXPECT_EQ(doc->items[1].as_u64(), std::nullopt);
  // The bytes C2 9B encode the control character U+009B. Unlike quote, describe also escapes this
  // one and 0x7F, which keeps them out of what a user sees.
  EXPECT_EQ(describe(doc->items[2]), "string \"a\\u{7f}\\u{9b}\"");
}

// Everything a walk over the document meets (kinds, texts, positions) and
// how it ends: two readers that agree on this read the document alike.
std::string walk(Reader& reader) {
  std::string trace;
  const auto pos = [](Position p) { return fmt::format("{}:{}", p.line, p.column); };
  // Puts the trace so far before the error, so two failing readers match only if they also agreed
  // on everything up to the failure.
  const auto failed = [&](const Error& e) { return trace + " ERROR " + e.message(); };
  // Strings of odd members are read into a caller's string, others as values;
  // every third container is skipped whole.
  size_t count = 0;
  // One entry for each open container, the innermost last. It replaces recursion, and an empty
  // list means the walk is at the root of the document.
  std::vector<bool> is_object;
  if (Status s = reader.begin_document(); !s) return failed(s.error());
  for (;;) {
    // Inside a container the reader first moves to the next member or element. At the root there
    // is nothing to move to, so the value is read directly.
    if (!is_object.empty()) {
      if (is_object.back()) {
        auto key = reader.next_member();
        if (!key) return failed(key.error());
        if (!*key) {
          trace += " } at " + pos(reader.closed_at());
          is_object.pop_back();
          if (is_object.empty()) break;
          // Goes back to the parent container, which is now on top and asks for its own next
          // entry.
          continue;
        }
        trace += " key " + std::string(**key);
      } else {
        auto more = reader.next_element();
        if (!more) return failed(more.error());
        if (!*more) {
          trace += " ] at " + pos(reader.closed_at());
          is_object.pop_back();
          if (is_object.empty()) break;
          continue;
        }
      }
    }
    // Only looks at the kind; the value is still to be consumed by one of the branches below.
    auto kind = reader.peek();
    if (!kind) return failed(kind.error());
    // Counts values of every kind, nested ones included, but not keys. The branches below choose
    // by this number, so the same document always takes the same path.
    ++count;
    if (*kind == Kind::Array || *kind == Kind::Object) {
      trace += " open at " + pos(reader.position());
      // Tests the container's number among all values: in [[1], [2]] the outer list is 1, [1] is
      // 2, the number 1 is 3 and [2] is 4, so neither inner list is skipped.
      if (count % 3 == 0) {
        if (Status s = reader.skip(); !s) return failed(s.error());
        trace += " skipped";
      } else {
        const bool object = *kind == Kind::Object;
        if (Status s = object ? reader.begin_object() : reader.begin_array(); !s) return failed(s.error());
        is_object.push_back(object);
        // The new container's first entry comes next, so the check for the end of the document
        // below must not run yet.
        continue;
      }
    } else if (*kind == Kind::String && count % 2 == 1) {
      // Starts with text in it, so that string_value is used on a string that is not empty.
      std::string text = "old";
      if (Status s = reader.string_value(text); !s) return failed(s.error());
      trace += " string " + text;
    } else {
      auto value = reader.scalar();
      if (!value) return failed(value.error());
      trace += " value " + value->text + " at " + pos(value->begin) + "-" + pos(value->end);
    }
    // Reached with no open container only when the root is a scalar. A root container has number
    // 1, so it is never skipped, and it leaves the loop where its closing bracket is read.
    if (is_object.empty()) break;
  }
  if (Status s = reader.end_document(); !s) return failed(s.error());
  return trace;
}

TEST(JsonReader, ReadsFromASourceAsFromTextWhateverPiecesItGives) {
  // A large document (the reader keeps only a window of it), with escapes,
  // multi-byte characters and line breaks everywhere, then its errors.
  std::string big = "[\n";
  // The entries add up to more than 1.5 million bytes, so even the largest piece size below,
  // 1048576, cannot deliver the document at once.
  for (int i = 0; i < 20000; ++i) {
    big += fmt::format(
        "  {{\"path\": \"data/{}/\\u00e9\xC3\xA4\\ud83d\\ude00-{}\", \"size\": {}, \"x\": [{}, null, true]}},\n", i % 7,
        i, i * 37, i);
  }
  big += "  \"end\"\n]\n";
  // The short documents break off inside a byte-order mark, an escape or a multi-byte character,
  // where a reader waiting for more bytes has to notice the end. Cutting 3 bytes from big removes
  // the closing bracket and the two line breaks around it.
  std::vector<std::string> documents = {
      big,
      big.substr(0, big.size() - 3),                                        // cut short
      big.substr(0, big.size() / 2) + "\x01" + big.substr(big.size() / 2),  // a control character mid-way
      big + "x",                                                            // trailing characters
      "\xEF\xBB\xBF[]",
      "\xEF\xBB",
      "",
      "[\"\\ud800\"]",
      "[\"\\ud800\\",
      "[\"\xC3\"]",
      "[\"\xF0\x9F\x98",
      "{\"a\": [1, 2.5e3, -0, \"b\"], \"c\": {\"d\": false}}",
      "[1 2]",
      "[01]",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.substr(0, 40));
    Reader whole(document);
    const std::string expected = walk(whole);
    // One byte at a time splits every escape, character and literal, and three bytes move the cuts
    // to changing places within them.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
      size_t at = 0;
      Reader pieces([&](std::span<char> out) -> Result<size_t> {
        // At the end of the document the last term is 0, and returning 0 bytes is how the source
        // says that nothing is left. Since at never passes the size, the subtraction cannot wrap.
        const size_t n = std::min({piece, out.size(), document.size() - at});
        std::copy_n(document.data() + at, n, out.data());
        at += n;
        return n;
      });
      EXPECT_EQ(walk(pieces), expected) << "pieces of " << piece;
      // Checked for the malformed documents too: an error in the JSON is not an error of the
      // source.
      EXPECT_FALSE(pieces.source_error());
    }
  }
  Reader valid(big);
  // Two readers that both failed early would also agree, so the large document must be shown to
  // pass without an error.
  EXPECT_EQ(walk(valid).find("ERROR"), std::string::npos);
}

TEST(JsonReader, AFailingSourceEndsTheDocumentAndKeepsItsError) {
  const std::string document = "{\"a\": [1, 2, 3], \"b\": \"long enough\"}";
  size_t at = 0;
  Reader reader([&](std::span<char> out) -> Result<size_t> {
    // With pieces of 4 bytes, at goes 4, 8, 12, and the next call fails. The reader has then seen
    // the first 12 bytes, up to the comma after the 2.
    if (at >= 10) return fail("disk gone");
    const size_t n = std::min<size_t>(4, out.size());
    std::copy_n(document.data() + at, n, out.data());
    at += n;
    return n;
  });
  // To the walk a failed source looks like a document that was cut short. A caller has to ask
  // source_error to tell the two apart.
  EXPECT_NE(walk(reader).find("ERROR EOF while parsing"), std::string::npos);
  ASSERT_TRUE(reader.source_error());
  EXPECT_EQ(reader.source_error()->message(), "disk gone");
}

}  // namespace
}  // namespace tervane::json
