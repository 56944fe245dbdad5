/*
 * Turns a client folder into a manifest, with optional block indexes and content-addressed copies.
 * The data moves through a list of SourceFile: scan_client fills it, check_paths judges its paths,
 * hash_files makes one ManifestEntry per file, write_objects adds URLs to those entries,
 * manifest_json turns the result into text and verify_manifest reads that text back. Files and
 * entries are matched by position until manifest_json sorts its own copy, so neither list may be
 * reordered between hashing and write_objects. The folder steps collect problems as text and carry
 * on, so that one run names as many as it can, while parse_args, gzip and verify_manifest stop at
 * the first error.
 */
#include "manifest-tool/builder.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "core/patch/block_index.hpp"
#include "core/patch/check.hpp"
#include "core/patch/manifest_decode.hpp"
#include "core/patch/manifest_paths.hpp"
#include "core/sha256.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tervane::manifest_tool {
namespace fs = std::filesystem;

namespace {

// Shared by name_problem and Walker::walk, which needs it for a name that has no UTF-8 form to
// pass to name_problem.
constexpr std::string_view not_utf8 = "the name is not valid UTF-8, which a manifest cannot carry";

// Why the launcher could not install a file or folder of this name as it is,
// or nullopt when the name is fine. The launcher runs on Windows and reads a
// backslash in a manifest path as a folder separator.
std::optional<std::string> name_problem(std::string_view name) {
  if (!text::valid_utf8(name)) return std::string(not_utf8);
  if (name.find('\\') != std::string_view::npos) {
    return "the name contains a backslash, which the launcher reads as a folder separator";
  }
  if (text::has_control_character(name)) {
    return "the name contains a control character, which the launcher refuses in a manifest";
  }
  // The launcher's own rules for names on Windows; it refuses a manifest
  // that breaks them.
  if (auto why = text::windows_name_problem(name)) return why;
  // The limit counts bytes, not characters: a name of 130 "ä" is 260 bytes in UTF-8 and is
  // refused, although it has only 130 characters.
  if (name.size() > 255) {
    return fmt::format(
        "the name is {} bytes long; the launcher refuses names longer than 255 bytes, which some "
        "file systems cannot hold",
        name.size());
  }
  // The launcher appends the path to the base URL as it is; its HTTP access
  // percent-encodes spaces and bytes beyond ASCII, but nothing else, so the
  // rest must already be a URL path that means itself.
  for (char c : name) {
    // In a URL "#" starts the fragment and "%" starts an escape, so "a#b.txt" would be requested
    // as "a", and "a%20b.txt" would be decoded as "a b.txt". The message names the first such
    // character found.
    if (std::string_view("#%[]^`{}").find(c) != std::string_view::npos) {
      return fmt::format("the name contains '{}', which the launcher would put into the download URL unescaped", c);
    }
  }
  return std::nullopt;
}

// True when `path` is `folder` or lies beneath it (both canonical).
bool inside(const fs::path& path, const fs::path& folder) {
  // Compares whole path components, not characters: "/srv/client-old" is not inside "/srv/client",
  // although the text begins the same way. A path counts as inside itself, since the loop ends
  // without a mismatch.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "" of a path ending in a separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string_view kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a fifo";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    default:
      return "neither a file nor a folder";
  }
}

// Lists every real folder once, by its own path. Links to files are listed
// as the files they lead to. A link to a folder is a second way into a folder
// that is listed already (every folder inside the tree is reached through
// real folders), so it is refused, naming both paths; following such links
// would list a folder many times over, exponentially with nested links.
class Walker {
 public:
  Walker(fs::path root, std::vector<fs::path> skip) : root_(std::move(root)), skip_(std::move(skip)) {}

  Scan run() {
    // The root goes in under an empty path, which run() later recognises as the client folder
    // itself when a link leads back to it.
    listed_.emplace(root_, "");
    walk(root_, root_, "");
    // Links to folders, once every folder reachable without links is known.
    for (size_t k = 0; k < folder_links_.size(); ++k) {
      // A copy, not a reference: the walk() below may append to folder_links_ and move its
      // elements. For the same reason the loop goes by index and reads the size anew each time, so
      // links found during that walk are handled too.
      const FolderLink link = folder_links_[k];
      auto found = listed_.find(link.real);
      if (found == listed_.end()) {
        // Only reachable through this link (a folder that could not be
        // listed on the way, say): list it here, once.
        listed_.emplace(link.real, link.rel);
        // The folder is entered in listed_ before this walk, so a second link to it, even one
        // found inside it, meets that entry and is refused instead of being walked again.
        walk(link.path, link.real, link.rel);
        continue;
      }
      const std::string& first = found->second;
      // The added "/" keeps the match to whole folder names: with first "data", the link
      // "data/sub/back" is a loop, while "data2/back" is a plain second way in. The root contains
      // every link, so an empty first is a loop as well.
      const bool loop = first.empty() || link.rel.starts_with(first + "/");
      problem(fmt::format("{} links to {}, {}; each folder is listed once, by its own path", shown(link.rel),
                          first.empty() ? "the client folder itself" : shown(first),
                          loop ? "which contains the link: a loop" : "which is already listed"));
    }
    // Moves the result out, so a Walker is good for one run().
    return std::move(scan_);
  }

 private:
  struct FolderLink {
    std::string rel;  // the link's path in the manifest's form
    fs::path path;    // the link itself
    fs::path real;    // the canonical folder it leads to
  };

  static std::string shown(std::string_view rel) { return text::escape_for_log(rel); }
  void problem(std::string text) { scan_.problems.push_back(std::move(text)); }

  // Lists `folder`, whose canonical path is `real`, as `prefix`.
  void walk(const fs::path& folder, const fs::path& real, const std::string& prefix) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, ec);
    // An error while stepping also ends the loop. What was read until then is dropped by the
    // return below, so a half-read folder gives a problem and never a shortened listing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    if (ec) {
      problem(
          fmt::format("cannot list {}: {}", shown(prefix.empty() ? platform::display(root_) : prefix), ec.message()));
      return;
    }
    // A fixed order makes the problems come out the same way every time.
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return platform::display(e.path().filename()); });

    for (const auto& entry : entries) {
      // The name as UTF-8 whatever the system's code page; a name that is not
      // Unicode is shown as well as it can be and refused below.
      const fs::path file_name = entry.path().filename();
      const std::optional<std::string> unicode_name = platform::utf8_of(file_name);
      const std::string name = unicode_name ? *unicode_name : platform::display(file_name);
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      // Only the top level is special; a folder of this name deeper down is listed like any other.
      // The exact name is left out with a note, but another spelling such as one in capitals is a
      // problem, because it would be the same folder on Windows. The test comes before the entry's
      // type is read, so it holds for files and links too.
      if (prefix.empty() && text::ascii_iequals(name, staging_folder_name)) {
        if (name == staging_folder_name) {
          scan_.notes.push_back(fmt::format("left out {}, the launcher's staging folder", name));
        } else {
          problem(fmt::format("{}: Windows sees this as the launcher's staging folder {}", shown(rel),
                              staging_folder_name));
        }
        continue;
      }
      if (prefix.empty() && text::ascii_iequals(name, blocks_folder_name)) {
        if (name == blocks_folder_name) {
          scan_.notes.push_back(fmt::format("left out {}, the block indexes", name));
        } else {
          problem(fmt::format("{}: Windows sees this as the block index folder {}", shown(rel), blocks_folder_name));
        }
        continue;
      }
      // Without a UTF-8 form, name holds only display text, which might well pass name_problem, so
      // the missing unicode_name must decide the refusal by itself.
      if (auto why = unicode_name ? name_problem(name) : std::optional<std::string>(not_utf8)) {
        problem(fmt::format("{}: {}", shown(rel), *why));
        continue;
      }

      // symlink_status does not follow links. With status() a link would look like the file or
      // folder it leads to, and the checks on its target would be passed over.
      fs::file_status status = entry.symlink_status(ec);
      if (ec) {
        problem(fmt::format("{}: {}", shown(rel), ec.message()));
        continue;
      }
      // Since real is canonical and this entry is not a link, joining the two gives a canonical
      // path without asking the file system again. Links get their resolved target below instead.
      fs::path target = real / file_name;
      const bool link = fs::is_symlink(status);
      if (link) {
        target = fs::canonical(entry.path(), ec);
        if (ec) {
          std::error_code ignored;
          problem(fmt::format("{} is a broken link (to {})", shown(rel),
                              shown(platform::display(fs::read_symlink(entry.path(), ignored)))));
          continue;
        }
        if (!inside(target, root_)) {
          problem(fmt::format("{} links to {}, outside {}; only links within the folder can be published", shown(rel),
                              shown(platform::display(target)), shown(platform::display(root_))));
          continue;
        }
        // The staging folder is left out by its name at the top level; a link could bring its
        // content back in under another path, so the target is checked as well.
        if (inside(target, root_ / staging_folder_name)) {
          problem(fmt::format("{} links into the launcher's staging folder {}", shown(rel), staging_folder_name));
          continue;
        }
        // From here on status describes what the link leads to, so that the branches below treat a
        // link to a file as a file. The variable link still remembers how the entry was reached.
        status = fs::status(target, ec);
        if (ec) {
          problem(fmt::format("{}: {}", shown(rel), ec.message()));
          continue;
        }
      }

      if (fs::is_regular_file(status)) {
        // The names are compared first, so the file system is asked only about files named like
        // the manifest or its gzip copy. With the output at DIR/manifest.json, a separate file
        // data/manifest.json has the same name but is not equivalent, and stays listed.
        const bool skipped = std::ranges::any_of(skip_, [&](const fs::path& skip) {
          return file_name == skip.filename() && fs::equivalent(entry.path(), skip, ec);
        });
        if (skipped) {
          scan_.notes.push_back(fmt::format("left out {}, the manifest being written", shown(rel)));
          continue;
        }
        // For a link, both the path and the source are the link's own; reading the source follows
        // it to the content.
        scan_.files.push_back({rel, entry.path()});
      } else if (fs::is_directory(status)) {
        if (link) {
          // Put off until the whole tree is walked: sorted by name, a link "a" to the folder "z"
          // comes up before "z" has been listed, and could not yet be told from a folder reachable
          // in no other way.
          folder_links_.push_back({rel, entry.path(), target});
          continue;
        }
        // Recorded before the walk and kept even if listing fails, so a link to an unreadable
        // folder is refused as a second way in rather than tried again.
        listed_.emplace(target, rel);
        walk(entry.path(), target, rel);
      } else {
        problem(fmt::format("{} is {}; only regular files can be published", shown(rel), kind_of(status.type())));
      }
    }
  }

  fs::path root_;
  std::vector<fs::path> skip_;
  Scan scan_;
  std::map<fs::path, std::string> listed_;  // canonical folder -> its path in the listing
  std::vector<FolderLink> folder_links_;
};

// The size and digest of one file, and its block index when it is large
// enough: written beside the others under its digest's name.
Result<ManifestEntry> hash_one(const SourceFile& file, uint64_t size, const std::optional<BlockOutput>& blocks,
                               std::span<std::byte> buffer) {
  // Without block output, or below the size limit, only the digest is needed. The size is the one
  // the caller measured, not one counted while reading.
  if (!blocks || size < blocks->min_size) {
    auto digest = sha256_file(file.source);
    if (!digest) return fail(std::move(digest.error()).wrap(fmt::format("cannot hash {}", file.path)));
    return ManifestEntry{file.path, size, std::move(*digest), std::nullopt, std::nullopt};
  }
  Result<platform::File> opened = platform::File::open_read(file.source);
  if (!opened) return fail(std::move(opened.error()).wrap(fmt::format("cannot hash {}", file.path)));
  Result<blocks::BuiltIndex> index = blocks::build_index(*opened, buffer);
  if (!index) return fail(std::move(index.error()).wrap(fmt::format("cannot hash {}", file.path)));
  const std::string name = index->file_sha256 + ".blocks";
  const std::string shard = index->file_sha256.substr(0, 2);
  // With a URL the index goes into a subfolder named by the first two digits of the digest: for a
  // digest starting "ab12" that is ab/ab12....blocks. Without a URL it lies directly in the
  // folder. The url and path built below must keep to the same two layouts.
  const fs::path folder = blocks->url ? blocks->folder / shard : blocks->folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that cannot be created becomes a Status like a failed write, so both are reported by
  // the one branch below.
  Status written = ec ? Status(fail_os(ec)) : platform::write_file_atomically(folder / name, index->bytes);
  if (!written) {
    return fail(std::move(written.error()).wrap(fmt::format("cannot write the block index of {}", file.path)));
  }
  BlockIndexRef ref{fmt::format("{}/{}", blocks_folder_name, name), index->head_size, index->head_sha256, std::nullopt};
  if (blocks->url) {
    std::string_view base = *blocks->url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // manifest_json writes the url alone when there is one. A path left here would not reach the
    // document, and the entry would no longer match what verify_manifest reads back.
    ref.path.clear();
    ref.url = fmt::format("{}/{}/{}", base, shard, name);
  }
  // The digest is moved out last, after the name and the subfolder were made from it. The size
  // comes from the index, which lets hash_files compare it with the size it measured beforehand.
  return ManifestEntry{file.path, index->file_size, std::move(index->file_sha256), std::nullopt, std::move(ref)};
}

}  // namespace

Result<Options> parse_args(std::span<const std::string_view> args) {
  Options options;
  std::optional<std::string_view> dir;  // as given, UTF-8
  bool options_ended = false;

  // The value of an option given as "--name VALUE" or "--name=VALUE".
  auto value_of = [&](size_t& i, std::string_view name) -> Result<std::string_view> {
    const std::string_view arg = args[i];
    // Only the first "=" after the name separates, so "--output=a=b" gives "a=b", and "--version="
    // gives an empty value that each option judges for itself. In the other form i moves on to the
    // value, so the main loop does not read it as an argument again; a value may therefore begin
    // with a dash.
    if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
    if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", name));
    return args[++i];
  };
  auto is_option = [](std::string_view arg, std::string_view name) {
    // The character after the name must be "=", so "--objects-url" is not taken for "--objects",
    // whatever the order of the branches below.
    return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument count as DIR too, being shorter than two characters; the
    // empty one is then refused. After "--" everything is DIR, which allows a folder whose name
    // begins with a dash.
    if (options_ended || arg.size() < 2 || arg.front() != '-') {
      if (dir) {
        return fail(fmt::format("only one DIR may be given (got \"{}\" and \"{}\")", text::escape_for_log(*dir),
                                text::escape_for_log(arg)));
      }
      if (arg.empty()) return fail("DIR must not be empty");
      dir = arg;
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (is_option(arg, "--base-url")) {
      auto value = value_of(i, "--base-url");
      if (!value) return fail(value.error());
      if (!text::is_absolute_http_url(*value)) {
        return fail(
            fmt::format("--base-url needs an http:// or https:// URL, not \"{}\"", text::escape_for_log(*value)));
      }
      options.base_url = std::string(*value);
    } else if (is_option(arg, "--version")) {
      auto value = value_of(i, "--version");
      if (!value) return fail(value.error());
      options.version = std::string(*value);
    } else if (is_option(arg, "--jobs") || arg == "-j") {
      auto value = value_of(i, arg == "-j" ? "-j" : "--jobs");
      if (!value) return fail(value.error());
      unsigned jobs = 0;
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), jobs);
      // from_chars stops at the first character that does not fit, so the end must be checked as
      // well: "4x" parses as 4 but is refused. A sign is refused too, since from_chars takes none
      // for an unsigned number.
      if (ec != std::errc() || end != value->data() + value->size() || jobs == 0 || jobs > 1024) {
        return fail(fmt::format("--jobs needs a number from 1 to 1024, not \"{}\"", *value));
      }
      options.jobs = jobs;
    } else if (is_option(arg, "--blocks-min")) {
      auto value = value_of(i, "--blocks-min");
      if (!value) return fail(value.error());
      auto bytes = text::parse_u64(*value);
      if (!bytes || *bytes == 0) {
        return fail(
            fmt::format("--blocks-min needs a size in bytes above 0, not \"{}\"", text::escape_for_log(*value)));
      }
      options.blocks_min = *bytes;
    } else if (arg == "--no-blocks") {
      options.blocks = false;
    } else if (is_option(arg, "--objects-url")) {
      auto value = value_of(i, "--objects-url");
      if (!value) return fail(value.error());
      if (!text::is_absolute_http_url(*value)) {
        return fail(
            fmt::format("--objects-url needs an http:// or https:// URL, not \"{}\"", text::escape_for_log(*value)));
      }
      options.objects_url = std::string(*value);
    } else if (is_option(arg, "--objects")) {
      auto value = value_of(i, "--objects");
      if (!value) return fail(value.error());
      if (value->empty()) return fail("--objects needs a folder");
      options.objects = platform::path_from_utf8(*value);
    } else if (arg == "-o" || is_option(arg, "--output")) {
      auto value = value_of(i, arg == "-o" ? "-o" : "--output");
      if (!value) return fail(value.error());
      if (value->empty()) return fail("-o needs a file name");
      options.output = platform::path_from_utf8(*value);
    } else {
      return fail(fmt::format("unknown option {}", text::escape_for_log(arg)));
    }
  }
  // Tested after the loop, so a wrong option beside --help is still an error, while a missing DIR
  // or half of the --objects pair is not.
  if (options.help) return options;
  if (!dir) return fail("missing DIR");
  options.dir = platform::path_from_utf8(*dir);
  if (options.objects.has_value() != options.objects_url.has_value()) {
    return fail("--objects and --objects-url go together: the folder of the copies and the URL it is published at");
  }
  return options;
}

// The text is fixed and not built from the constants the code uses, so a changed default, limit,
// folder name or refusal must be changed here by hand. A closing parenthesis directly followed by
// a double quote would end the raw string early.
std::string usage() {
  return R"(Usage: tervane-manifest [--base-url URL] [--version TEXT] [--jobs N] [-o FILE]
                        [--objects FOLDER --objects-url URL] [--blocks-min BYTES] [--no-blocks] DIR

Writes the manifest of the game client in DIR: every regular file beneath it
with its size and SHA-256, as the launcher expects to find it on the
distribution host. Publish the files and the manifest so that each file lies
at the base URL followed by its path: by default the folder of the manifest's
own URL, so DIR's content can sit right beside manifest.json.

Options:
  --base-url URL  download files from URL/PATH instead of from the manifest's
                  folder (http:// or https://)
  --version TEXT  a release label, written into the manifest and logged by the
                  launcher
  --jobs N, -j N  hash N files at a time (default: one per hardware thread)
  --blocks-min BYTES
                  write a block index for every file of at least BYTES bytes
                  (default 8388608, 8 MiB): launchers then fetch only the
                  parts of a changed file they do not already have. The
                  indexes go to DIR/.launcher-blocks/, named after the file's
                  SHA-256; publish that folder with the files (with
                  --objects, beside the copies in FOLDER). Older indexes are
                  left alone (launchers still on an older manifest may want
                  them).
  --no-blocks     write no block indexes
  -o FILE, --output FILE
                  write the manifest to FILE, atomically (a temporary file
                  beside it, renamed once complete), and its gzip copy to
                  FILE.gz (for servers that send precompressed files, such as
                  nginx with gzip_static); default: standard output.
                  When FILE lies inside DIR neither is listed itself.
  --objects FOLDER, --objects-url URL
                  also publish content-addressed copies: each file is copied
                  to FOLDER/ab/abcd....bin (named by its SHA-256; copies already
                  there are kept), and its entry's "url" points at URL/ab/abcd....bin.
                  Publish FOLDER at URL. A URL then names one content for ever:
                  caches and CDNs may keep every file as long as they like and
                  can never hand out a stale one, so this is recommended.
                  Launchers of every version read such a manifest. FOLDER must
                  lie outside DIR.
  -h, --help      print this help and exit

What is listed: every regular file, with paths relative to DIR, "/" between
folders, sorted by the bytes of their paths. Each folder is listed once, by
its own path. A link to a file inside DIR is listed as the file it leads to.
Empty folders are not represented. The launcher's staging folder
DIR/.launcher-patch and the block index folder DIR/.launcher-blocks are left
out.

Refused, with exit status 1 and a line per problem on standard error (nothing
is written) -- the launcher would reject the manifest, or would install the
files somewhere else than where they lie:
  - no system/drellik.exe (letter case aside): the launcher refuses a manifest
    that does not publish the game executable;
  - two paths that differ only in letter case (Ä and ä, Σ and σ, A and a
    alike), or a file whose name matches a folder's that way (Windows sees
    one name);
  - links that are broken, lead outside DIR or into the staging folder, and
    links to folders: a second way into a folder that is listed already (or
    that contains the link: a loop);
  - special files (fifos, sockets, devices): refused rather than skipped, so a
    manifest never silently misses a file;
  - names the launcher cannot install as they are: a backslash (a folder
    separator to the launcher), characters Windows forbids (< > : " | ? * and
    control characters), a trailing dot or space, device names such as CON or
    NUL, names that are not UTF-8, names longer than 255 bytes, and
    characters that the launcher would put into a download URL unescaped
    (# % [ ] ^ ` { }; spaces and letters beyond ASCII are fine);
  - paths the launcher itself rejects as leaving the client folder;
  - a file that changes while it is being hashed.
Before writing, the manifest is read back with the launcher's own reader and
checks.

Exit status: 0 written, 1 refused or failed, 2 wrong command line.
)";
}

Scan scan_client(const fs::path& dir, const std::optional<fs::path>& skip) {
  std::error_code ec;
  // The walker compares resolved link targets with this path component by component, so it must be
  // canonical itself. If DIR were reached through a link, targets inside it would otherwise seem
  // to lie outside.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) {
    Scan scan;
    scan.problems.push_back(
        fmt::format("cannot open {}: {}", text::escape_for_log(platform::display(dir)), ec.message()));
    return scan;
  }
  if (!fs::is_directory(root, ec)) {
    Scan scan;
    scan.problems.push_back(fmt::format("{} is not a folder", text::escape_for_log(platform::display(dir))));
    return scan;
  }
  // The manifest and its gzip copy.
  std::vector<fs::path> skip_paths;
  if (skip) {
    // weakly_canonical resolves the part of the path that exists and accepts a missing rest, as on
    // a first run, when there is no manifest yet.
    fs::path weak = fs::weakly_canonical(*skip, ec);
    if (!ec) {
      skip_paths.push_back(weak);
      skip_paths.push_back(gzip_path(weak));
    }
  }
  return Walker(root, std::move(skip_paths)).run();
}

std::vector<std::string> check_paths(const std::vector<SourceFile>& files) {
  std::vector<std::string> problems;
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);
  std::ranges::sort(paths);

  // Destinations as the launcher sees them: letter case folded as Windows
  // folds it, and a file clashes with a folder of its name too. A file in
  // the way of a folder is named once, however many paths need the folder.
  const fs::path validation_root = "/root";
  // The set works with indexes and looks paths up through this function, so paths must stay as
  // sorted, neither reordered nor changed, while the set is in use.
  DestinationSet destinations(paths.size(), [&paths](size_t index) -> std::string_view { return paths[index]; });
  DestinationSet::Key key;
  std::vector<std::pair<size_t, std::string>> folder_problems;  // by the file in the way
  std::set<size_t> files_in_the_way;
  // With a file "Data" beside "data/a.pak" and "data/b.pak", the first clash records the file and
  // any later one returns early, so the user reads one problem instead of one for every path in
  // the folder.
  const auto in_the_way = [&](size_t file, size_t folder_user) {
    if (!files_in_the_way.insert(file).second) return;
    folder_problems.emplace_back(file, fmt::format("{} is a file, but {} uses the same name, letter case aside, as a "
                                                   "folder; Windows cannot hold both",
                                                   paths[file], paths[folder_user]));
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // The root is a made-up folder, needed only because a path is resolved against one. A rejected
    // path skips the clash check, so it is reported once and blocks no other path.
    if (!resolve_destination(validation_root, path)) {
      problems.push_back(fmt::format("{}: the launcher rejects this path as leaving the client folder", path));
      continue;
    }
    (void)path_problem(path, key.text);  // the names were checked as they were listed
    destinations.prepare(key);
    const std::optional<DestinationClash> clash = destinations.add(i, key);
    if (!clash) continue;
    switch (clash->kind) {
      case DestinationClash::Kind::same:
        problems.push_back(
            fmt::format("{} and {} differ only in letter case; Windows sees one file and the "
                        "launcher rejects the manifest",
                        paths[clash->earlier], path));
        break;
      // Which of the two comes first depends on the sort: "DATA/x" sorts before "data", so here
      // the current path is the file and the earlier one uses the folder. In the next case it is
      // the other way round, hence the swapped arguments.
      case DestinationClash::Kind::file_where_folder:
        in_the_way(i, clash->earlier);
        break;
      case DestinationClash::Kind::folder_where_file:
        in_the_way(clash->earlier, i);
        break;
    }
  }
  // Clashes turn up when the second path of a pair is reached. Sorting by the file's index puts
  // the messages in path order.
  std::ranges::stable_sort(folder_problems, {}, &std::pair<size_t, std::string>::first);
  for (auto& [file, problem] : folder_problems) problems.push_back(std::move(problem));

  Manifest names;
  // Only the paths are filled in, since no file has been hashed at this point. This lets the
  // executable be looked for by the same function verify_manifest uses.
  for (const auto& path : paths) names.files.push_back({path, 0, {}, std::nullopt});
  if (auto exe = require_game_executable(names); !exe) {
    problems.push_back(
        fmt::format("no system/drellik.exe in the folder; the launcher refuses a manifest without "
                    "it (\"{}\")",
                    exe.error().message()));
  }
  return problems;
}

std::vector<ManifestEntry> hash_files(const std::vector<SourceFile>& files, unsigned jobs,
                                      std::vector<std::string>& problems, const std::optional<BlockOutput>& blocks) {
  // One slot per file in both vectors, sized before the threads start. Each thread writes only to
  // the slots whose index it drew, so no lock is needed, and the results keep the order of files
  // however the threads finish.
  std::vector<ManifestEntry> hashed(files.size());
  std::vector<std::optional<std::string>> failures(files.size());
  std::atomic<size_t> next{0};

  auto work = [&] {
    std::vector<std::byte> buffer(1024 * 1024);
    // fetch_add hands each index to exactly one thread. Taking files one by one keeps the others
    // busy while one thread works on a large file.
    for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      const SourceFile& file = files[i];
      std::error_code ec;
      const uint64_t size_before = fs::file_size(file.source, ec);
      // The time is read only if the size could be, so ec still holds the first error when it is
      // tested.
      const auto time_before = ec ? fs::file_time_type{} : fs::last_write_time(file.source, ec);
      if (ec) {
        failures[i] = fmt::format("cannot read {}: {}", file.path, ec.message());
        continue;
      }
      auto entry = hash_one(file, size_before, blocks, buffer);
      if (!entry) {
        failures[i] = entry.error().chain();
        continue;
      }
      const uint64_t size_after = fs::file_size(file.source, ec);
      const auto time_after = ec ? fs::file_time_type{} : fs::last_write_time(file.source, ec);
      // The time catches a rewrite that leaves the length as it was. Both values were taken before
      // the first read, so a change during the hashing shows up as a difference here.
      if (ec || size_after != size_before || time_after != time_before) {
        failures[i] = fmt::format("{} changed while it was being hashed; run again once it is finished", file.path);
        continue;
      }
      // For an indexed file the entry carries the size found while building the index, so this
      // notices a file that had another length at that moment, even if its size and time now match
      // again. For other files the two sizes are equal by construction.
      if (entry->size != size_before) {
        failures[i] = fmt::format("{} changed while it was being hashed; run again once it is finished", file.path);
        continue;
      }
      hashed[i] = std::move(*entry);
    }
  };

  // No more threads than files, and at least one: 8 jobs for 3 files give 3 threads, two from the
  // pool and the calling one. Zero jobs or an empty list give just the calling thread.
  const size_t threads = std::clamp<size_t>(jobs, 1, std::max<size_t>(files.size(), 1));
  {
    // The jthreads join when this block ends, so failures and hashed are complete before they are
    // read below. Without the inner block the pool would still be running at that point.
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  // Collected by index, so the messages come in the order of files and not in the order the
  // threads met them. A failed file leaves an empty entry in hashed, so the result may be
  // published only if no problem was added.
  for (auto& failure : failures) {
    if (failure) problems.push_back(std::move(*failure));
  }
  return hashed;
}

std::vector<std::string> write_objects(const std::vector<SourceFile>& files, std::vector<ManifestEntry>& entries,
                                       const fs::path& folder, std::string_view url) {
  std::vector<std::string> problems;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Entry i must describe file i, as hash_files returns them: the copy is named by the entry's
  // digest but filled from the file's source.
  for (size_t i = 0; i < files.size() && i < entries.size(); ++i) {
    ManifestEntry& entry = entries[i];
    const std::string shard = entry.sha256.substr(0, 2);
    const std::string name = entry.sha256 + ".bin";
    const fs::path copy = folder / shard / name;
    std::error_code ec;
    const auto existing = fs::symlink_status(copy, ec);
    // The name already carries the digest, so a regular file of the right size counts as the
    // finished copy and its content is not read again. symlink_status makes a link in its place
    // fail the test, and the last !ec covers an error from file_size itself.
    if (!ec && fs::is_regular_file(existing) && fs::file_size(copy, ec) == entry.size && !ec) {
      entry.url = fmt::format("{}/{}/{}", url, shard, name);
      continue;
    }
    fs::create_directories(copy.parent_path(), ec);
    if (ec) {
      problems.push_back(fmt::format("cannot create {}: {}",
                                     text::escape_for_log(platform::display(copy.parent_path())), ec.message()));
      continue;
    }
    if (Status copied = platform::copy_file_atomically(files[i].source, copy); !copied) {
      problems.push_back(fmt::format("cannot copy {} to {}: {}", text::escape_for_log(files[i].path),
                                     text::escape_for_log(platform::display(copy)), copied.error().chain()));
      continue;
    }
    // Set only once the copy is in place; an entry whose copy failed keeps no url and has a
    // problem in the returned list.
    entry.url = fmt::format("{}/{}/{}", url, shard, name);
  }
  return problems;
}

std::string manifest_json(Published manifest) {
  // The manifest is taken by value, so the caller's order is untouched. Strings compare by
  // unsigned bytes, which puts names starting with "é" after those starting with any ASCII letter;
  // verify_manifest sorts the same way.
  std::ranges::sort(manifest.files, {}, &ManifestEntry::path);
  std::string out = "{\n";
  if (manifest.version) out += fmt::format("  \"version\": {},\n", json::quote(*manifest.version));
  if (manifest.baseUrl) out += fmt::format("  \"baseUrl\": {},\n", json::quote(*manifest.baseUrl));
  if (manifest.files.empty()) {
    out += "  \"files\": []\n}\n";
    return out;
  }
  out += "  \"files\": [\n";
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestEntry& f = manifest.files[i];
    // The doubled brace is fmt's escape for a single one. The object stays open here, because url
    // and blocks are optional and follow on the same line.
    out += fmt::format("    {{\"path\": {}, \"size\": {}, \"sha256\": {}", json::quote(f.path), f.size,
                       json::quote(f.sha256));
    if (f.url) out += fmt::format(", \"url\": {}", json::quote(*f.url));
    if (f.blocks) {
      const std::string where = f.blocks->url ? fmt::format("\"url\": {}", json::quote(*f.blocks->url))
                                              : fmt::format("\"path\": {}", json::quote(f.blocks->path));
      out += fmt::format(", \"blocks\": {{{}, \"head\": {}, \"sha256\": {}}}", where, f.blocks->head,
                         json::quote(f.blocks->sha256));
    }
    // This text does not pass through fmt, so its single brace is written as it stands. The last
    // entry gets no comma, which JSON does not allow there.
    out += i + 1 < manifest.files.size() ? "},\n" : "}\n";
  }
  out += "  ]\n}\n";
  return out;
}

fs::path gzip_path(const fs::path& manifest) {
  fs::path out = manifest;
  // Appends to the name without a separator, giving "manifest.json.gz"; replace_extension would
  // drop the ".json". scan_client builds its skip list with this function, so the copy it leaves
  // out has the same name as the one described here.
  out += ".gz";
  return out;
}

Result<std::string> gzip(std::string_view data) {
  // zlib counts the input in avail_in, an unsigned int, so a longer text would be cut short by the
  // cast below.
  if (data.size() > UINT32_MAX) return fail("too large to compress in one piece");
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("cannot start the gzip compressor");
  // deflateBound needs the initialised stream, as the answer depends on its settings and wrapper.
  // With that much room a single deflate call with Z_FINISH can complete, so there is no loop that
  // refills the output.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Tested only after deflateEnd, so the compressor's memory is released on failure too. Anything
  // but Z_STREAM_END means the output is incomplete.
  if (rc != Z_STREAM_END) return fail("gzip compression failed");
  return out;
}

Status verify_manifest(std::string_view document, const Published& expected, std::string_view label) {
  // The document must pass the same reader and checks as any manifest before it is compared, so a
  // refusal gives the reader's own reason instead of a vague mismatch.
  auto parsed = parse_manifest(document);
  if (!parsed) return fail(std::move(parsed.error()).wrap(fmt::format("{} is not a valid manifest", label)));
  if (auto valid = validate_manifest(*parsed, label); !valid) return valid;
  if (auto exe = require_game_executable(*parsed); !exe) return exe;

  std::vector<ManifestEntry> files = expected.files;
  // expected is still in the caller's order, while the document was written sorted. Without the
  // same sort here, the comparison by position below would fail for a correct manifest.
  std::ranges::sort(files, {}, &ManifestEntry::path);
  const auto mismatch = [&](std::string what) {
    return fail(fmt::format("{} does not read back as written: {}", label, what));
  };
  if (parsed->version != expected.version) return mismatch("version");
  if (parsed->baseUrl != expected.baseUrl) return mismatch("baseUrl");
  if (parsed->files.size() != files.size()) {
    return mismatch(fmt::format("{} files instead of {}", parsed->files.size(), files.size()));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // Compares whole entries, so a lost url or block reference is noticed as well as a wrong size
    // or digest. The index in the message counts in sorted order, as in the document.
    if (parsed->files[i].entry() != files[i]) return mismatch(fmt::format("files[{}]", i));
  }
  return {};
}

}  // namespace tervane::manifest_tool
