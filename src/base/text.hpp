// The small text rules every part of the launcher shares, in one place: case
// folding (ASCII, and names as Windows compares them), UTF-8 validation, digest and URL syntax, the Windows rules for
// names, and escaping text from outside before it reaches a log line, a
// terminal or the status line.
//
//   Case ............ ascii_lower, ascii_iequals, fold_case, append_folded
//   UTF-8 ........... append_utf8, valid_utf8, utf8_sequence_length, has_control_character, cut_utf8,
//                     utf8_length, utf8_head, utf8_tail, utf16_length
//   Syntax .......... is_lowercase_hex_digest, is_absolute_http_url
//   Windows names ... windows_name_problem
//   Outside text .... escape_for_log
//   Sizes ........... format_bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervane::text {

// A-Z to a-z; every other byte unchanged (no locale).
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal when equal after ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);

// The letter case rule for file and folder names: two names are one name
// when they are equal after fold_case. Each character becomes the simple case
// folding of its simple upper-case form (Unicode 15), so names that Windows
// compares as one (it compares upper-case forms: "Ä" and "ä", "Σ", "σ" and
// "ς", full-width "Ａ" and "ａ") and names that Unicode's caseless matching
// calls one (the Kelvin sign and "k") fold alike. Bytes that are not UTF-8
// are kept as they are. The table comes from scripts/make-case-table.
uint32_t fold_case(uint32_t code_point);
std::string fold_case(std::string_view text);
// Appends fold_case(text) to `out`: ASCII costs one table lookup per byte.
void append_folded(std::string& out, std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, uint32_t code_point);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);
// The length of the well-formed UTF-8 sequence that starts at text[i] (1 for
// ASCII), or 0 when the bytes there are not UTF-8. When `cut_short` is given,
// it tells whether a 0 came only from the text ending inside a sequence that
// was well-formed so far.
size_t utf8_sequence_length(std::string_view text, size_t i, bool* cut_short = nullptr);

// True when the text holds a control character: C0 (U+0000-U+001F), DEL, or
// a C1 control (U+0080-U+009F, as UTF-8). Bytes that are not UTF-8 are not
// counted here.
bool has_control_character(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// The number of characters in UTF-8 text, as a terminal lays them out one
// column each: every byte that does not continue a sequence counts once (so
// a stray byte counts as one too).
size_t utf8_length(std::string_view text);
// The first and the last `count` characters of the text, counted as
// utf8_length counts them; the whole text when it has fewer. Never splits a
// sequence.
std::string_view utf8_head(std::string_view text, size_t count);
std::string_view utf8_tail(std::string_view text, size_t count);
// The number of UTF-16 code units of UTF-8 text, the unit in which Windows
// measures names (a byte that is not UTF-8 counts as one).
size_t utf16_length(std::string_view text);

// Exactly 64 characters of 0-9 and a-f.
bool is_lowercase_hex_digest(std::string_view digest);

// An absolute http or https URL with a host: "http://h..." or "https://h..."
// (scheme in any ASCII case). Anything else (no scheme, another scheme, an
// empty host) is false.
bool is_absolute_http_url(std::string_view url);
// True for an absolute URL whose scheme is https (any ASCII case).
bool is_https_url(std::string_view url);

// Why Windows cannot store or would misread a file or folder name, or nullopt
// when the name is fine there: control characters, < > : " | ? * (":" would
// name an alternate data stream), a trailing dot or space, and the reserved
// device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9 and the superscript
// forms COM¹²³, LPT¹²³, alone or with any extension, any case), and names
// of the form of a short 8.3 name ("LAUNCH~1", "abc~12.txt": a base of at
// most 8 bytes ending in "~" and digits, an optional extension of 1 to 3),
// which NTFS may have given another entry (the staging folder among them).
// The message is a lower-case phrase such as "the name
// ends with a dot or a space, which Windows drops from file names".
std::optional<std::string> windows_name_problem(std::string_view name);

// A header value or list item without the spaces and tabs around it (and the
// line end after it).
std::string_view trim_header_space(std::string_view s);
// A plain unsigned decimal that fits in 64 bits: digits only, nothing around
// them; nullopt otherwise.
std::optional<uint64_t> parse_u64(std::string_view s);

// Text from outside (a manifest path, a URL, a server's reason phrase) made
// safe for one log line or message: control characters (C0, DEL, C1) as
// \n \r \t or \u{XX}, bytes that are not UTF-8 as \xXX, and when the result
// would exceed `max_bytes`, cut at a character boundary and ended with "…".
inline constexpr size_t log_text_limit = 300;
std::string escape_for_log(std::string_view text, size_t max_bytes = log_text_limit);

// A byte count for people: "512 B", then KB, MB, GB, TB in steps of 1024
// with one decimal ("4.1 GB").
std::string format_bytes(uint64_t bytes);

}  // namespace tervane::text
