/*
 * Holds the testable core of the program: it turns arguments into Options, and patch events into
 * JSON lines, a progress line and an exit status, and writes to no stream itself. parse_args walks
 * the arguments once, asks option_value whether a word is a given option, and hands the value on
 * to a checker such as parse_rate or range_steering. On the display side, progress_line lets
 * stage_of reduce an event to its texts and a fraction, then fits these and the bar into the
 * columns it is given. No state is kept between calls, so events can be rendered in any order and
 * as often as needed.
 */
#include "patch-cli/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

#include "build_info.hpp"
#include "base/text.hpp"
#include "core/json.hpp"
#include "core/patch/signature.hpp"
#include "platform/platform.hpp"

namespace tervane::patch_cli {
namespace {

using text::utf8_head;
using text::utf8_length;
using text::utf8_tail;

// "[#######-------] 42%" for a fraction in [0, 1].
std::string bar(double fraction) {
  constexpr int cells = 20;
  // Without the clamp, a fraction above 1 would make cells - filled negative, and the cast to
  // size_t would turn that into a huge string length.
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Both casts round down, so the bar is full and reads 100% only at 1.0: 0.999 gives 19 of the 20
  // cells and 99%.
  const int filled = static_cast<int>(fraction * cells);
  const int percent = static_cast<int>(fraction * 100);
  // The percentage is padded to three columns, so the bar keeps the same width from 0% to 100%.
  return fmt::format("[{}{}] {:3}%", std::string(static_cast<size_t>(filled), '#'),
                     std::string(static_cast<size_t>(cells - filled), '-'), percent);
}

// What progress_line needs to know of an event, whatever its type. The title is split so that only
// a long path gets shortened, not the words before it; an empty detail or a missing fraction
// leaves that part out of the line.
struct Stage {
  std::string title;
  std::string title_tail;  // the part of the title that may be shortened from the left
  std::string detail;
  std::optional<double> fraction;
};

// The branch is chosen at compile time from the event's type. The last else takes every type not
// named before it, so a newly added event would compile and be shown as "Failed" until it gets a
// branch here.
Stage stage_of(const PatchEvent& event) {
  return std::visit(
      [](const auto& e) -> Stage {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::Started>) {
          return {"Connecting", "", "", std::nullopt};
        } else if constexpr (std::is_same_v<T, event::Checking>) {
          std::optional<double> f;
          // A total of 0 leaves the fraction unset, which avoids a division by zero and shows the
          // counts without a bar. The casts matter too: integer division would stay at 0 until the
          // very end.
          if (e.total > 0) f = static_cast<double>(e.checked) / static_cast<double>(e.total);
          return {"Checking files", "", fmt::format("{} / {}", e.checked, e.total), f};
        } else if constexpr (std::is_same_v<T, event::Downloading>) {
          std::optional<double> f;
          if (e.total > 0) f = static_cast<double>(e.done) / static_cast<double>(e.total);
          // The space after "Updating" belongs to the fixed title, so it stays when the path is
          // shortened from the left.
          return {"Updating ", text::escape_for_log(e.path), format_bytes(e.done) + " / " + format_bytes(e.total), f};
        } else if constexpr (std::is_same_v<T, event::Finished>) {
          return {"Ready to play", "", "", 1.0};
        } else {
          return {"Failed", "", "", std::nullopt};
        }
      },
      event);
}

// The value of the option `name` when args[i] is that option: "NAME VALUE"
// (i then moves to the value) or "NAME=VALUE"; nullopt for anything else.
// The error says that the value (`what`) is missing.
std::optional<Result<std::string_view>> option_value(std::span<const std::string_view> args, size_t& i,
                                                     std::string_view name, std::string_view what) {
  const std::string_view arg = args[i];
  if (arg == name) {
    // The result has two layers: an empty optional tells the caller to try the next option, while
    // an error inside it means the option was recognised but is unusable.
    if (i + 1 >= args.size()) return Result<std::string_view>(fail(fmt::format("{} needs {}", name, what)));
    // Moving the caller's index keeps the value from being read again as an argument. The next
    // word is taken whatever it looks like: "--manifest --json" yields "--json" as the URL, which
    // the caller then has to judge.
    return Result<std::string_view>(args[++i]);
  }
  // The character right after the name must be '=', so "--manifests" does not match "--manifest".
  // "--manifest=" does match and gives an empty value.
  if (arg.starts_with(name) && arg.substr(name.size()).starts_with('=')) {
    return Result<std::string_view>(arg.substr(name.size() + 1));
  }
  return std::nullopt;
}

// The value of --test-ranges: "N" or "N/BYTES", N from 1 to 16, BYTES above 0.
Result<RangeSteering> range_steering(std::string_view value) {
  const size_t slash = value.find('/');
  const std::optional<uint64_t> count = text::parse_u64(value.substr(0, slash));
  // Without a slash, 0 stands for "BYTES not given". That is why an explicit "4/0" is refused
  // below: it could not be told apart from a plain "4".
  const std::optional<uint64_t> from = slash == std::string_view::npos ? std::optional<uint64_t>(0)
                                                                       : text::parse_u64(value.substr(slash + 1));
  if (!count || *count < 1 || *count > 16 || !from || (slash != std::string_view::npos && *from == 0)) {
    return fail(fmt::format("--test-ranges needs N[/BYTES] (N from 1 to 16, BYTES above 0), not \"{}\"",
                            text::escape_for_log(value)));
  }
  return RangeSteering{static_cast<size_t>(*count), *from};
}

// What the build requires of the manifest, for --help.
std::string build_keys_description() {
  const std::vector<std::string> keys = build_public_keys();
  if (keys.empty()) return "this build accepts the manifest unsigned";
  std::string ids;
  for (const std::string& text : keys) {
    // A key text that cannot be parsed adds no id. Two good keys read as "ID1 or ID2".
    if (auto key = parse_public_key(text)) ids += (ids.empty() ? "" : " or ") + key_id_text(key->id);
  }
  return fmt::format("the key{} this build was made with ({})", keys.size() == 1 ? "" : "s", ids);
}

}  // namespace

// Splits off the unit letter, checks that the rest is digits only, then multiplies: "200K" becomes
// 200 * 1024 = 204800.
Result<uint64_t> parse_rate(std::string_view text) {
  const auto invalid = [&] {
    return fail(fmt::format("\"{}\" is not a rate (bytes per second, optionally with K, M or G: 200K, 3M, 1G)",
                            text::escape_for_log(text)));
  };
  std::string_view digits = text;
  uint64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        unit = uint64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        unit = uint64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        unit = uint64_t{1} << 30;
        break;
      default:
        break;
    }
    // Each suffix sets a unit above 1, so a unit still at 1 means that there is no letter to
    // remove.
    if (unit != 1) digits.remove_suffix(1);
  }
  // Refuses an empty text, a lone "K", signs, spaces and fractions. With these gone first, the
  // error after parse_u64 can speak of the size alone.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return invalid();
  const std::optional<uint64_t> number = text::parse_u64(digits);
  // Dividing the maximum finds an overflow before the multiplication could wrap. With G the
  // largest number accepted is 17179869183.
  if (!number || *number > std::numeric_limits<uint64_t>::max() / unit)
    return fail(fmt::format("the rate \"{}\" is too large", text::escape_for_log(text)));
  return *number * unit;
}

// Reads from left to right and stops at the first error. A repeated --manifest, --limit-rate or
// --test-ranges replaces the earlier value, whereas --public-key adds to a list.
Result<Options> parse_args(std::span<const std::string_view> args) {
  Options options;
  options.manifest_url = build::manifest_url;
  std::optional<std::string_view> dir;  // as given, UTF-8
  std::vector<std::string> keys;        // --public-key, as given
  bool options_ended = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument are not options and go to the DIR branch, as does
    // everything after "--", so a folder name may start with a dash.
    if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      if (arg == "--") {
        options_ended = true;
      } else if (arg == "--full") {
        options.mode = CheckMode::Full;
      } else if (arg == "--json") {
        options.json = true;
      } else if (arg == "-h" || arg == "--help") {
        // Only noted here: the remaining arguments are still parsed, so "--help --bogus" is an
        // error.
        options.help = true;
      } else if (auto url = option_value(args, i, "--manifest", "a URL")) {
        // The option has matched at this point; *url is the Result, which may hold the
        // missing-value error, and **url is the text.
        if (!*url) return fail(std::move(url->error()));
        if (!text::is_absolute_http_url(**url)) {
          return fail(
              fmt::format("--manifest needs an http:// or https:// URL, not \"{}\"", text::escape_for_log(**url)));
        }
        options.manifest_url = std::string(**url);
      } else if (auto rate = option_value(args, i, "--limit-rate", "a rate")) {
        if (!*rate) return fail(std::move(rate->error()));
        auto value = parse_rate(**rate);
        if (!value) return fail(fmt::format("--limit-rate: {}", value.error().message()));
        options.rate_limit = *value;
      } else if (auto key = option_value(args, i, "--public-key", "a key or a .pub file")) {
        if (!*key) return fail(std::move(key->error()));
        // Checked before the argument is resolved, so a third key is refused whatever it holds.
        if (keys.size() == 2) return fail("--public-key may be given at most twice (the current and the next key)");
        auto text = public_key_argument(**key);
        if (!text) return fail(fmt::format("--public-key: {}", text.error().chain()));
        keys.push_back(std::move(*text));
      } else if (auto steering = option_value(args, i, "--test-ranges", "N[/BYTES]")) {
        if (!*steering) return fail(std::move(steering->error()));
        auto ranges = range_steering(**steering);
        if (!ranges) return fail(std::move(ranges.error()));
        options.ranges = *ranges;
      } else {
        // The flags are compared as whole words, so "--json=1" ends here as well.
        return fail(fmt::format("unknown option {}", text::escape_for_log(arg)));
      }
    } else {
      if (dir) {
        return fail(fmt::format("only one DIR may be given (got \"{}\" and \"{}\")", text::escape_for_log(*dir),
                                text::escape_for_log(arg)));
      }
      if (arg.empty()) return fail("DIR must not be empty");
      dir = arg;
    }
  }
  // Keys from the command line replace the build's keys altogether; the two sets are never merged.
  options.public_keys = keys.empty() ? build_public_keys() : std::move(keys);
  // Has to come before the DIR check, or "--help" alone would fail with "missing DIR".
  if (options.help) return options;
  if (!dir) return fail("missing DIR");
  options.dir = platform::path_from_utf8(*dir);
  return options;
}

// The text is a fmt format string: its two {} take the build's manifest URL and the key
// description, in that order, and literal braces in the JSON samples must be doubled. main prints
// the first line alone as the synopsis after a wrong command line, so the synopsis has to stay on
// one line.
std::string usage() {
  return fmt::format(
      R"(Usage: tervane-patch [--full] [--json] [--manifest URL] [--public-key KEY]... [--limit-rate RATE] DIR

Brings the game client in DIR up to date with the published manifest, as the
launcher's "Check" and "Full Check" buttons do: fetches the manifest, compares
the files with it, downloads what is missing or differs (resuming interrupted
downloads from DIR/.launcher-patch) and verifies each file's size and SHA-256
before putting it in place. DIR is created when it does not exist.

Options:
  --full          check every file of the client; without it only the files
                  under system/ are checked (the quick check)
  --json          print every progress event on standard output, one JSON
                  object per line (see below)
  --manifest URL  fetch the manifest from URL (http:// or https://) instead of
                  {}
  --public-key KEY
                  require the manifest to be signed with this minisign key:
                  the key itself (the "RW..." line of a .pub file) or the
                  path of the .pub file; give it twice while the publisher
                  changes keys (either key is then accepted). Without it:
                  {}
  --limit-rate RATE
                  fetch at most RATE bytes a second, all transfers together:
                  a number with K, M or G for 1024, 1024^2 or 1024^3 times
                  as many (200K, 3M, 1G); 0 is no limit
  -h, --help      print this help and exit

With a key, the signature is fetched from the manifest's URL + ".minisig"
and checked before the manifest is read or anything is written: an unsigned,
changed or foreign-signed manifest is refused, and so is a release signed
earlier than one this client already accepted (the time is remembered in
DIR/.launcher-patch) or one whose signed "expires:" time has passed.

Log lines go to standard error. When standard error is a terminal, a progress
line is drawn there too.

Interrupting (SIGINT, Ctrl-C, or SIGTERM) cancels the run within about a
second, also while a connection or an answer is awaited: the partial file of
the download in progress is kept, so the next run resumes it. A second
interrupt while cancelling exits at once.

Exit status:
  0    the client matches the manifest (files were downloaded as needed)
  1    the check failed; the error is logged on standard error and, with
       --json, sent as the "failed" event
  2    the command line is wrong
  130  cancelled by SIGINT (143: by SIGTERM)

JSON lines (--json), one per event, in this order:
  {{"event":"started"}}
  {{"event":"checking","checked":N,"total":M}}     files checked of the total
  {{"event":"downloading","path":"P","done":N,"total":M}}
                  P is the manifest path of the file being fetched; N and M are
                  bytes of the whole download, not of the one file
  {{"event":"finished"}}                          last line of a successful run
  {{"event":"failed","message":"TEXT"}}           last line otherwise; TEXT is
                  "Cancelled" or the error
  Strings are JSON strings (UTF-8, with \" \\ and control characters escaped).

Environment:
  SPDLOG_LEVEL    log filter, default "launcher=info" (e.g. "launcher=debug",
                  "off"); an invalid value is ignored
  NO_COLOR        when set and not empty, log lines are not coloured (they are
                  coloured only on a terminal anyway)
  SSL_CERT_FILE, SSL_CERT_DIR
                  the certificates trusted for https (not on Windows, where
                  the system's certificate store decides)
  http_proxy, https_proxy, all_proxy, no_proxy (and their upper-case forms)
                  the proxy to use, and the hosts reached without one
)",
      build::manifest_url, build_keys_description());
}

// The constant objects bypass fmt and use single braces; the formatted ones double them. The last
// else reads e.message, so a new event type without such a member fails to compile here.
std::string event_json(const PatchEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::Started>) {
          return R"({"event":"started"})";
        } else if constexpr (std::is_same_v<T, event::Checking>) {
          return fmt::format(R"({{"event":"checking","checked":{},"total":{}}})", e.checked, e.total);
        } else if constexpr (std::is_same_v<T, event::Downloading>) {
          // The placeholder for the path has no quotes around it because json::quote supplies
          // them.
          return fmt::format(R"({{"event":"downloading","path":{},"done":{},"total":{}}})", json::quote(e.path), e.done,
                             e.total);
        } else if constexpr (std::is_same_v<T, event::Finished>) {
          return R"({"event":"finished"})";
        } else {
          return fmt::format(R"({{"event":"failed","message":{}}})", json::quote(e.message));
        }
      },
      event);
}

std::string format_bytes(uint64_t bytes) { return text::format_bytes(bytes); }

// Puts the title on the left and the detail with the bar at the right edge. If both do not fit,
// the whole right part goes first, then the path is shortened, and as a last resort the line is
// cut.
std::string progress_line(const PatchEvent& event, size_t width) {
  const Stage stage = stage_of(event);
  std::string right;
  if (!stage.detail.empty()) right = stage.detail;
  if (stage.fraction) right += (right.empty() ? "" : "  ") + bar(*stage.fraction);

  const size_t title_columns = utf8_length(stage.title) + utf8_length(stage.title_tail);
  // The 2 is the smallest gap between the title and the right part.
  const size_t right_columns = utf8_length(right) + (right.empty() ? 0 : 2);
  // The title keeps at least its fixed part and a few characters of a path;
  // the detail and the bar give way first on a narrow terminal.
  constexpr size_t min_tail = 12;
  // For a long path this is 9 + 12 = 21. With "1.5 KB / 1.0 MB" and the bar, the right part takes
  // 15 + 2 + 27 + 2 = 46 columns, so it is dropped below a width of 67.
  const size_t title_needs = utf8_length(stage.title) + std::min(utf8_length(stage.title_tail), min_tail);
  if (title_needs + right_columns > width) {
    right.clear();
  }
  // The subtraction cannot wrap, since a right part that did not fit was cleared just above.
  const size_t room = right.empty() ? width : width - right_columns;

  std::string line = stage.title;
  if (title_columns <= room) {
    line += stage.title_tail;
  } else if (utf8_length(stage.title) + 3 < room) {
    line += "...";
    // The end of the path, with the file name, is what stays. At width 80 in the example above,
    // room is 34, so a path over 25 columns shows as "..." and its last 22. If not even one
    // character fits after the dots, the path is left out.
    line += utf8_tail(stage.title_tail, room - utf8_length(stage.title) - 3);
  }
  if (!right.empty()) {
    const size_t used = utf8_length(line);
    // Fills up to room and adds the gap, which makes the line exactly width columns long and keeps
    // the bar from moving as the path changes.
    line += std::string((room > used ? room - used : 0) + 2, ' ');
    line += right;
  }
  // Takes effect when the fixed title alone is too wide: "Checking files" at width 10 becomes
  // "Checking f".
  if (utf8_length(line) > width) line = std::string(utf8_head(line, width));
  return line;
}

int exit_status(const std::optional<PatchEvent>& last, int interrupted_by) {
  // Success wins over an interrupt that came too late to stop the run.
  if (last && std::holds_alternative<event::Finished>(*last)) return exit_ok;
  if (last && interrupted_by != 0) {
    // The message text is the only thing that tells a cancellation from a real error, so it must
    // stay equal to what the worker sends. A different failure after an interrupt still exits with
    // 1.
    if (const auto* failed = std::get_if<event::Failed>(&*last); failed && failed->message == "Cancelled") {
      // SIGINT is 2 and SIGTERM is 15, which gives 130 and 143.
      return 128 + interrupted_by;
    }
  }
  // Also covers a run without a final event, and a "Cancelled" that no signal caused.
  return exit_failed;
}

}  // namespace tervane::patch_cli
