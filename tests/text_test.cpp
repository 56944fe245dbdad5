#include "base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tervane::text {
namespace {

TEST(Text, AsciiCaseFoldingLeavesEveryOtherByteAlone) {
  EXPECT_EQ(ascii_lower("System/DRELLIK.Exe"), "system/drellik.exe");
  // Non-ASCII letters (É is C3 89) and bytes above 0x7F stay as they are,
  // whatever the process locale says.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 @[`{"), "\xC3\x89t\xC3\x89 @[`{");
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"SYSTEM", "system", true},
      {"", "", true},
      {"system", "systen", false},
      {"system", "system ", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é differ: only ASCII folds
      {"@", "`", false},                // 0x40 and 0x60 are not letters
      {"[", "{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, ValidUtf8IsStrict) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € U+1F600
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xED\x9F\xBF", true},                          // U+D7FF, just below the surrogates
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xE0\x80\xAF", false},                         // overlong "/"
      {"\xF0\x80\x80\xAF", false},                     // overlong "/"
      {"\xED\xA0\x80", false},                         // a surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},      // a lone continuation byte
      {"\xC3", false},      // cut short
      {"\xE2\x82", false},  // cut short
      {"\xC3(", false},
      {"caf\xE9", false},  // Latin-1
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);

  // A sequence the text ends inside is told apart from a malformed one.
  struct Sequence {
    std::string text;
    size_t length;
    bool cut_short;
  };
  const Sequence sequences[] = {
      {"a", 1, false},           {"\xC3\xA9", 2, false}, {"\xF0\x9F\x98\x80", 4, false}, {"\xE2\x82", 0, true},
      {"\xF0\x9F\x98", 0, true}, {"\xE2(", 0, false},    {"\xE0\x80", 0, false},         {"\xFF", 0, false},
  };
  for (const Sequence& c : sequences) {
    bool cut_short = !c.cut_short;
    EXPECT_EQ(utf8_sequence_length(c.text, 0, &cut_short), c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(cut_short, c.cut_short) << testing::PrintToString(c.text);
  }
}

TEST(Text, ControlCharactersAreC0DelAndC1) {
  struct Case {
    std::string text;
    bool control;
  };
  const Case cases[] = {
      {"data/x.bin", false},
      {"\xC2\xA0\xC3\xA9", false},  // no-break space, é
      {"a\nb", true},
      {std::string("a\0b", 3), true},
      {"\x1b[2J", true},
      {"a\x7F", true},
      {"a\xC2\x85", true},  // U+0085, next line
      {"\xC2\x9B"
       "31m",
       true},  // U+009B, the C1 control sequence introducer
      {"\xC2\xA0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_control_character(c.text), c.control) << testing::PrintToString(c.text);
}

TEST(Text, CutUtf8NeverSplitsACharacter) {
  EXPECT_EQ(cut_utf8("abcdef", 3), "abc");
  EXPECT_EQ(cut_utf8("abc", 10), "abc");
  EXPECT_EQ(cut_utf8("a\xE2\x82\xAC", 3), "a");  // € would need bytes 1 to 3
  EXPECT_EQ(cut_utf8("a\xE2\x82\xAC", 4), "a\xE2\x82\xAC");
  EXPECT_EQ(cut_utf8("\xF0\x9F\x98\x80", 2), "");
}

// Names that Windows, or Unicode's caseless matching, takes for one name
// fold alike; names that differ to both stay apart. Expected values from
// Unicode 15's UnicodeData.txt and CaseFolding.txt.
TEST(Text, NamesFoldAsWindowsComparesThem) {
  struct Case {
    std::string a, b;
    bool one_name;
  };
  const Case cases[] = {
      {"Data/X.bin", "data/x.bin", true},
      {"\xC3\x84rger", "\xC3\xA4rger", true},          // Ä ä
      {"\xCE\xA3", "\xCF\x83", true},                  // Σ σ
      {"\xCF\x82", "\xCF\x83", true},                  // final ς and σ (both Σ upper-cased)
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},          // full-width Ａ ａ
      {"\xD0\x96", "\xD0\xB6", true},                  // Cyrillic Ж ж
      {"\xC4\xB0", "\xC4\xB1", false},                 // İ and ı: different upper-case forms
      {"\xC4\xB1", "i", true},                         // ı upper-cases to I
      {"\xE2\x84\xAA", "k", true},                     // the Kelvin sign folds to k
      {"\xC5\xBF", "S", true},                         // long s
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret 𐐀 𐐨 (beyond the BMP)
      {"\xC3\x9F", "ss", false},                       // ß has only a full folding
      {"\xC3\xA9", "e", false},                        // accents stay
      {"a\xFF", "A\xFF", true},                        // stray bytes stay as they are
      {"\xC3\x84", "\xC3\x84", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold_case(c.a) == fold_case(c.b), c.one_name) << c.a << " / " << c.b;
  }
  EXPECT_EQ(fold_case("SYSTEM/Drellik.EXE"), "system/drellik.exe");
  // Every code point folds to one that folds to itself: the key of a key is
  // the key.
  for (uint32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(fold_case(fold_case(c)), fold_case(c)) << std::hex << c;
  }
}

TEST(Text, CharactersAreCountedHeadedAndTailedWhole) {
  // "é€😀x": 2 + 3 + 4 + 1 bytes, four characters.
  const std::string mixed = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x";
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length(mixed), 4u);
  EXPECT_EQ(utf8_length("a\xFF"), 2u);  // a stray byte takes a column too
  EXPECT_EQ(utf16_length(mixed), 5u);   // 😀 takes two UTF-16 units
  EXPECT_EQ(utf16_length("a\xFF"), 2u);
  struct Case {
    size_t count;
    std::string head, tail;
  };
  const Case cases[] = {
      {0, "", ""},
      {1, "\xC3\xA9", "x"},
      {2, "\xC3\xA9\xE2\x82\xAC", "\xF0\x9F\x98\x80x"},
      {3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80x"},
      {4, mixed, mixed},
      {99, mixed, mixed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_head(mixed, c.count), c.head) << c.count;
    EXPECT_EQ(utf8_tail(mixed, c.count), c.tail) << c.count;
  }
}

TEST(Text, DigestAndUrlSyntax) {
  EXPECT_TRUE(is_lowercase_hex_digest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A", std::string(63, 'a') + "g",
        std::string(), std::string(62, 'a') + "\xC3\xA9", std::string(63, 'a') + " "}) {
    EXPECT_FALSE(is_lowercase_hex_digest(bad)) << bad;
  }

  struct Case {
    std::string url;
    bool http;   // an absolute http or https URL
    bool https;  // and its scheme is https
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", true, false},
      {"https://cdn.example.com/c/", true, true},
      {"HTTPS://CDN.EXAMPLE.COM", true, true},
      {"hTtP://h", true, false},
      {"https://user:pw@host/x", true, true},
      {"http://[::1]:80/", true, false},
      {"127.0.0.1:8080/x", false, false},  // no scheme
      {"relative/x", false, false},
      {"/client/x", false, false},
      {"//host/x", false, false},
      {"ftp://host/x", false, false},
      {"file:///etc/passwd", false, false},
      {"http:/host/x", false, false},
      {"http://", false, false},
      {"https://", false, false},
      {"http:///x", false, false},  // empty host
      {"http://:80/x", false, false},
      {"http://user@/x", false, false},
      {"httpx://host", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_absolute_http_url(c.url), c.http) << c.url;
    EXPECT_EQ(is_https_url(c.url), c.https) << c.url;
  }
}

TEST(Text, WindowsNameProblems) {
  // Names Windows stores and reads back as they are.
  for (std::string_view fine :
       {"drellik.exe", "CONSOLE", "con1", "com10", "lpt0.txt", "nul_", "auxiliary.dat", "a.b.c", ".hidden", "..a",
        "x y", "\xC3\xA9t\xC3\xA9", "COM\xC2\xB4",
        // Not of the form of a short name.
        "LAUNCH~", "LAUNCHER~1", "LAUNCH~1.PATC", "a~1b", "a~1.b.c", "~backup", "file~1x.txt", ".launcher-patch"}) {
    EXPECT_EQ(windows_name_problem(fine), std::nullopt) << fine;
  }
  struct Case {
    std::string name;
    std::string problem;
  };
  const std::string device = "the name is a device name that Windows reserves";
  const std::string stream = "the name contains ':', which Windows reads as an alternate data stream";
  const std::string trailing = "the name ends with a dot or a space, which Windows drops from file names";
  const std::string control = "the name contains a control character, which Windows does not allow";
  const std::string short_name =
      "the name has the form of a short (8.3) name, which NTFS may give to another file or folder (the launcher's "
      "staging folder among them)";
  const Case cases[] = {
      {"CON", device},
      {"con", device},
      {"Nul.txt", device},
      {"aux.tar.gz", device},
      {"PRN", device},
      {"com1", device},
      {"COM9.log", device},
      {"lpt5", device},
      {"LPT9.dat", device},
      {"con .txt", device},  // Windows ignores the spaces before the extension
      {"COM\xC2\xB9", device},
      {"lpt\xC2\xB3.txt", device},
      {"a:b", stream},
      {"file.txt:stream", stream},
      {"C:", stream},
      {"name.", trailing},
      {"name ", trailing},
      {"...", trailing},
      {"CON.", trailing},
      {"a\nb", control},
      {"a\tb", control},
      {"a\x7F", control},
      {"a<b", "the name contains '<', which Windows does not allow in file names"},
      {"a*b", "the name contains '*', which Windows does not allow in file names"},
      {"a?b", "the name contains '?', which Windows does not allow in file names"},
      {"a|b", "the name contains '|', which Windows does not allow in file names"},
      {"a\"b", "the name contains '\"', which Windows does not allow in file names"},
      {"", "the name is empty"},
      {"LAUNCH~1", short_name},  // the staging folder's usual short name
      {"launch~1", short_name},
      {"LAUNCH~1.PAT", short_name},
      {"GIT~1", short_name},
      {"PROGRA~2", short_name},
      {"AB12~123", short_name},
      {"x~9.txt", short_name},
      {"~1", short_name},
      {"AB~1.T", short_name},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_name_problem(c.name), c.problem) << c.name;
}

TEST(Text, EscapeForLogKeepsOneLineOfPrintableText) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"data/x.bin", "data/x.bin"},
      {"C:\\Users\\me", "C:\\Users\\me"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
      {"a\nINFO patch complete", "a\\nINFO patch complete"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"a\x7F", "a\\u{7f}"},
      {"a\xC2\x9B"
       "2J",
       "a\\u{9b}2J"},             // C1 control sequence introducer
      {"caf\xE9!", "caf\\xe9!"},  // not UTF-8
      {"\xE2\x82", "\\xe2\\x82"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_log(c.text), c.escaped) << testing::PrintToString(c.text);
}

TEST(Text, EscapeForLogCutsLongValuesAtACharacterBoundary) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string huge(64 * 1024 * 1024, '7');  // say a huge `size` value in a manifest
  const std::string cut = escape_for_log(huge);
  EXPECT_EQ(cut, std::string(log_text_limit, '7') + ellipsis);

  EXPECT_EQ(escape_for_log(std::string(log_text_limit, 'a')), std::string(log_text_limit, 'a'));
  EXPECT_EQ(escape_for_log("abcdef", 4), "abcd" + ellipsis);
  // A character or an escape that would cross the limit is left out whole.
  EXPECT_EQ(escape_for_log("abc\xE2\x82\xAC", 5), "abc" + ellipsis);
  EXPECT_EQ(escape_for_log("abc\n", 4), "abc" + ellipsis);
  EXPECT_EQ(escape_for_log("ab\ncd", 4), "ab\\n" + ellipsis);
}

TEST(Text, HeaderNumbersAndSpaces) {
  const struct {
    std::string_view text;
    std::optional<uint64_t> value;
  } numbers[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& n : numbers) EXPECT_EQ(parse_u64(n.text), n.value) << n.text;
  EXPECT_EQ(trim_header_space(" \t bytes 0-1/2 \r\n"), "bytes 0-1/2");
  EXPECT_EQ(trim_header_space("\r\nx"), "\r\nx");  // a line end counts only at the end
  EXPECT_EQ(trim_header_space(" \t "), "");
}

}  // namespace
}  // namespace tervane::text
