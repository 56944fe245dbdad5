#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/text_case_table.hpp"

namespace tervane::text {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  }
  return true;
}

uint32_t fold_case(uint32_t code_point) {
  const auto& runs = detail::case_runs;
  // The last run that starts at or before the code point.
  auto run = std::upper_bound(runs.begin(), runs.end(), code_point,
                              [](uint32_t c, const detail::CaseRun& r) { return c < r.first; });
  if (run == runs.begin()) return code_point;
  --run;
  if (code_point > run->last || (code_point - run->first) % run->step != 0) return code_point;
  return static_cast<uint32_t>(static_cast<int64_t>(code_point) + run->delta);
}

namespace {

// The code point of the well-formed sequence of `length` bytes at text[i].
uint32_t decode_utf8(std::string_view text, size_t i, size_t length) {
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

}  // namespace

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_folded(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // A run of ASCII at once: most names are nothing else.
      size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      const size_t at = out.size();
      out.append(text.substr(i, end - i));
      for (size_t k = at; k < out.size(); ++k) out[k] = ascii_lower(out[k]);
      i = end;
      continue;
    }
    const size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += text[i];
      ++i;
      continue;
    }
    append_utf8(out, fold_case(decode_utf8(text, i, length)));
    i += length;
  }
}

std::string fold_case(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  append_folded(folded, text);
  return folded;
}

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_sequence_length(text, i);
    units += length == 4 ? 2 : 1;
    i += length == 0 ? 1 : length;
  }
  return units;
}

size_t utf8_sequence_length(std::string_view text, size_t i, bool* cut_short) {
  if (cut_short) *cut_short = false;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) {
      if (cut_short) *cut_short = true;
      return 0;
    }
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return length;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const size_t length = utf8_sequence_length(text, i);
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    i += length == 0 ? 1 : length;
  }
  return false;
}

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {
bool continues_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += continues_sequence(c) ? 0 : 1;
  return count;
}

std::string_view utf8_head(std::string_view text, size_t count) {
  size_t seen = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if (continues_sequence(text[i])) continue;
    if (seen == count) break;
    ++seen;
  }
  return text.substr(0, i);
}

std::string_view utf8_tail(std::string_view text, size_t count) {
  size_t seen = 0;
  size_t i = text.size();
  while (i > 0 && seen < count) {
    --i;
    if (!continues_sequence(text[i])) ++seen;
  }
  return text.substr(i);
}

bool is_lowercase_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  // A table and one branch for the whole digest: a large manifest has a
  // million of them.
  static constexpr auto is_digit = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'f'; ++c) table[c] = true;
    return table;
  }();
  bool all = true;
  for (char c : digest) all &= is_digit[static_cast<unsigned char>(c)];
  return all;
}

namespace {

// The part after "scheme://" when the URL starts with one of the two schemes.
std::optional<std::string_view> after_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3) return std::nullopt;
  if (!ascii_iequals(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  if (url.substr(scheme.size(), 3) != "://") return std::nullopt;
  return url.substr(scheme.size() + 3);
}

bool has_host(std::string_view rest) {
  // The authority ends at the first "/", "?" or "#"; after any userinfo it
  // must still name a host.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host.front() != ':';
}

}  // namespace

bool is_absolute_http_url(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http"), std::string_view("https")}) {
    if (auto rest = after_scheme(url, scheme)) return has_host(*rest);
  }
  return false;
}

bool is_https_url(std::string_view url) {
  const auto rest = after_scheme(url, "https");
  return rest && has_host(*rest);
}

namespace {

// An 8.3 name whose base ends in "~" and digits ("LAUNCH~1", "progra~2.txt"):
// the form of the short names NTFS makes up for longer names. A file of that
// name may be another entry under its short name, so a manifest entry named
// so could write into that entry (a folder such as the staging folder
// included), as git refuses "GIT~1" for ".git".
bool looks_like_short_name(std::string_view name) {
  if (name.size() > 12) return false;
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > 3 || extension.find('.') != std::string_view::npos) return false;
  }
  if (base.size() > 8) return false;
  const size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == base.size()) return false;
  for (char c : base.substr(tilde + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  // The bytes that need a closer look, one table lookup each: a manifest may
  // name a million files.
  static constexpr auto needs_look = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 0x20; ++b) table[b] = true;
    for (unsigned char c : std::string_view("\x7F:<>\"|?*")) table[c] = true;
    return table;
  }();
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (!needs_look[byte]) continue;
    if (byte < 0x20 || byte == 0x7F) return "the name contains a control character, which Windows does not allow";
    switch (c) {
      case ':':
        return "the name contains ':', which Windows reads as an alternate data stream";
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
        return fmt::format("the name contains '{}', which Windows does not allow in file names", c);
      default:
        break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') {
    return "the name ends with a dot or a space, which Windows drops from file names";
  }
  if (looks_like_short_name(name)) {
    return "the name has the form of a short (8.3) name, which NTFS may give to another file or folder (the "
           "launcher's staging folder among them)";
  }
  // Device names stay reserved whatever extension follows them, and Windows
  // ignores spaces before the extension ("CON .txt").
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // No device name is longer than five bytes: most names need no comparison.
  if (stem.size() < 3 || stem.size() > 5) return std::nullopt;
  switch (ascii_lower(stem.front())) {
    case 'a':
    case 'c':
    case 'l':
    case 'n':
    case 'p':
      break;
    default:
      return std::nullopt;
  }
  // Windows also reserves COM and LPT followed by a superscript one, two or
  // three (U+00B9, U+00B2, U+00B3).
  static constexpr std::array<std::string_view, 28> reserved = {
      "con",  "prn",         "aux",         "nul",         "com1",        "com2",        "com3",
      "com4", "com5",        "com6",        "com7",        "com8",        "com9",        "lpt1",
      "lpt2", "lpt3",        "lpt4",        "lpt5",        "lpt6",        "lpt7",        "lpt8",
      "lpt9", "com\xC2\xB9", "com\xC2\xB2", "com\xC2\xB3", "lpt\xC2\xB9", "lpt\xC2\xB2", "lpt\xC2\xB3"};
  for (std::string_view device : reserved) {
    if (ascii_iequals(stem, device)) return "the name is a device name that Windows reserves";
  }
  return std::nullopt;
}

std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string escape_for_log(std::string_view text, size_t max_bytes) {
  static constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // "…"
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + ellipsis.size());
  for (size_t i = 0; i < text.size();) {
    std::string piece;
    const size_t length = utf8_sequence_length(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length == 0) {
      piece = fmt::format("\\x{:02x}", byte);
    } else if (length == 1 && (byte < 0x20 || byte == 0x7F)) {
      switch (byte) {
        case '\n':
          piece = "\\n";
          break;
        case '\r':
          piece = "\\r";
          break;
        case '\t':
          piece = "\\t";
          break;
        default:
          piece = fmt::format("\\u{{{:x}}}", byte);
      }
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls, which some terminals obey.
      piece = fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
    } else {
      piece.assign(text.substr(i, length));
    }
    if (out.size() + piece.size() > max_bytes) {
      out += ellipsis;
      return out;
    }
    out += piece;
    i += length == 0 ? 1 : length;
  }
  return out;
}

std::string format_bytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  // to_chars rounds the exact binary value correctly, a tie to even.
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
  return std::string(buffer.data(), result.ptr) + " " + units[unit];
}

}  // namespace tervane::text
