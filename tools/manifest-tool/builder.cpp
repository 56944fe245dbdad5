#include "manifest-tool/builder.hpp"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/json.hpp"
#include "core/sha256.hpp"

namespace tervane::manifest_tool {
namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool is_http_url(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  return (lower.starts_with("http://") && url.size() > 7) || (lower.starts_with("https://") && url.size() > 8);
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Why the launcher could not install a file or folder of this name as it is,
// or nullopt when the name is fine. The launcher runs on Windows and reads a
// backslash in a manifest path as a folder separator.
std::optional<std::string> name_problem(std::string_view name) {
  if (!valid_utf8(name)) return "the name is not valid UTF-8, which a manifest cannot carry";
  if (name.find('\\') != std::string_view::npos) {
    return "the name contains a backslash, which the launcher reads as a folder separator";
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return "the name contains a control character, which Windows does not allow";
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return fmt::format("the name contains '{}', which Windows does not allow in file names", c);
    }
  }
  // The launcher appends the path to the base URL as it is, without escaping,
  // so it must already be a valid URL path that means itself.
  for (char c : name) {
    if (std::string_view(" #%[]^`{}").find(c) != std::string_view::npos || c == '\x7f') {
      return fmt::format("the name contains '{}', which the launcher would put into the download URL unescaped", c);
    }
  }
  if (name.back() == '.' || name.back() == ' ') {
    return "the name ends with a dot or a space, which Windows drops from file names";
  }
  // Device names stay reserved on Windows whatever extension follows them.
  std::string stem = ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::set<std::string> reserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  if (reserved.contains(stem)) return "the name is a device name that Windows reserves";
  return std::nullopt;
}

// True when `path` is `folder` or lies beneath it (both canonical).
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "" of a path ending in a separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string_view kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo: return "a fifo";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    default: return "neither a file nor a folder";
  }
}

class Walker {
 public:
  Walker(fs::path root, std::optional<fs::path> skip) : root_(std::move(root)), skip_(std::move(skip)) {}

  Scan run() {
    std::vector<fs::path> stack{root_};
    walk(root_, "", stack);
    return std::move(scan_);
  }

 private:
  void problem(std::string text) { scan_.problems.push_back(std::move(text)); }

  // Lists `folder` (whose canonical path is stack.back()) as `prefix`.
  void walk(const fs::path& folder, const std::string& prefix, std::vector<fs::path>& stack) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    if (ec) {
      problem(fmt::format("cannot list {}: {}", prefix.empty() ? root_.string() : prefix, ec.message()));
      return;
    }
    // A fixed order makes the problems come out the same way every time.
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });

    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (prefix.empty() && ascii_lower(name) == staging_folder) {
        if (name == staging_folder) {
          scan_.notes.push_back(fmt::format("left out {}, the launcher's staging folder", name));
        } else {
          problem(fmt::format("{}: Windows sees this as the launcher's staging folder {}", rel, staging_folder));
        }
        continue;
      }
      if (auto why = name_problem(name)) {
        problem(fmt::format("{}: {}", rel, *why));
        continue;
      }

      fs::file_status status = entry.symlink_status(ec);
      if (ec) {
        problem(fmt::format("{}: {}", rel, ec.message()));
        continue;
      }
      fs::path real = stack.back() / name;
      const bool link = fs::is_symlink(status);
      if (link) {
        real = fs::canonical(entry.path(), ec);
        if (ec) {
          std::error_code ignored;
          problem(fmt::format("{} is a broken link (to {})", rel, fs::read_symlink(entry.path(), ignored).string()));
          continue;
        }
        if (!inside(real, root_)) {
          problem(fmt::format("{} links to {}, outside {}; only links within the folder can be published", rel,
                              real.string(), root_.string()));
          continue;
        }
        if (inside(real, root_ / staging_folder)) {
          problem(fmt::format("{} links into the launcher's staging folder {}", rel, staging_folder));
          continue;
        }
        status = fs::status(real, ec);
        if (ec) {
          problem(fmt::format("{}: {}", rel, ec.message()));
          continue;
        }
      }

      if (fs::is_regular_file(status)) {
        if (skip_ && name == skip_->filename() && fs::equivalent(entry.path(), *skip_, ec)) {
          scan_.notes.push_back(fmt::format("left out {}, the manifest being written", rel));
          continue;
        }
        scan_.files.push_back({rel, entry.path()});
      } else if (fs::is_directory(status)) {
        if (link) {
          // A link to a folder that holds this one would be walked forever.
          const bool loop = std::ranges::any_of(stack, [&](const fs::path& p) { return inside(p, real); });
          if (loop) {
            problem(fmt::format("{} links to {}, which contains it: a loop", rel, real.string()));
            continue;
          }
        }
        stack.push_back(real);
        walk(entry.path(), rel, stack);
        stack.pop_back();
      } else {
        problem(fmt::format("{} is {}; only regular files can be published", rel, kind_of(status.type())));
      }
    }
  }

  fs::path root_;
  std::optional<fs::path> skip_;
  Scan scan_;
};

bool same_entry(const ManifestFile& a, const ManifestFile& b) {
  return a.path == b.path && a.size == b.size && a.sha256 == b.sha256 && a.url == b.url;
}

}  // namespace

Result<Options> parse_args(std::span<const std::string_view> args) {
  Options options;
  std::optional<fs::path> dir;
  bool options_ended = false;

  // The value of an option given as "--name VALUE" or "--name=VALUE".
  auto value_of = [&](size_t& i, std::string_view name) -> Result<std::string_view> {
    const std::string_view arg = args[i];
    if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
    if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", name));
    return args[++i];
  };
  auto is_option = [](std::string_view arg, std::string_view name) {
    return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || arg.size() < 2 || arg.front() != '-') {
      if (dir) return fail(fmt::format("only one DIR may be given (got \"{}\" and \"{}\")", dir->string(), arg));
      if (arg.empty()) return fail("DIR must not be empty");
      dir = fs::path(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (is_option(arg, "--base-url")) {
      auto value = value_of(i, "--base-url");
      if (!value) return fail(value.error());
      if (!is_http_url(*value)) {
        return fail(fmt::format("--base-url needs an http:// or https:// URL, not \"{}\"", *value));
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
      if (ec != std::errc() || end != value->data() + value->size() || jobs == 0 || jobs > 1024) {
        return fail(fmt::format("--jobs needs a number from 1 to 1024, not \"{}\"", *value));
      }
      options.jobs = jobs;
    } else if (arg == "-o" || is_option(arg, "--output")) {
      auto value = value_of(i, arg == "-o" ? "-o" : "--output");
      if (!value) return fail(value.error());
      if (value->empty()) return fail("-o needs a file name");
      options.output = fs::path(*value);
    } else {
      return fail(fmt::format("unknown option {}", arg));
    }
  }
  if (options.help) return options;
  if (!dir) return fail("missing DIR");
  options.dir = *dir;
  return options;
}

std::string usage() {
  return R"(Usage: tervane-manifest [--base-url URL] [--version TEXT] [--jobs N] [-o FILE] DIR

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
  -o FILE, --output FILE
                  write the manifest to FILE, atomically (a temporary file
                  beside it, renamed once complete); default: standard output.
                  When FILE lies inside DIR it is not listed itself.
  -h, --help      print this help and exit

What is listed: every regular file, with paths relative to DIR, "/" between
folders, sorted by the bytes of their paths. Links whose target lies inside
DIR are followed as the files and folders they lead to. Empty folders are not
represented. The launcher's staging folder DIR/.launcher-patch is left out.

Refused, with exit status 1 and a line per problem on standard error (nothing
is written) -- the launcher would reject the manifest, or would install the
files somewhere else than where they lie:
  - no system/drellik.exe (letter case aside): the launcher refuses a manifest
    that does not publish the game executable;
  - two paths that differ only in ASCII letter case, or a file whose name
    matches a folder's that way (Windows sees one name);
  - links that are broken, lead outside DIR, lead into the staging folder, or
    loop back to a folder that contains them;
  - special files (fifos, sockets, devices): refused rather than skipped, so a
    manifest never silently misses a file;
  - names the launcher cannot install as they are: a backslash (a folder
    separator to the launcher), characters Windows forbids (< > : " | ? * and
    control characters), a trailing dot or space, device names such as CON or
    NUL, names that are not UTF-8, and characters that the launcher would
    put into a download URL unescaped (space # % [ ] ^ ` { });
  - paths the launcher itself rejects as leaving the client folder;
  - a file that changes while it is being hashed.
Before writing, the manifest is read back with the launcher's own reader and
checks.

Exit status: 0 written, 1 refused or failed, 2 wrong command line.
)";
}

Scan scan_client(const fs::path& dir, const std::optional<fs::path>& skip) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) {
    Scan scan;
    scan.problems.push_back(fmt::format("cannot open {}: {}", dir.string(), ec.message()));
    return scan;
  }
  if (!fs::is_directory(root, ec)) {
    Scan scan;
    scan.problems.push_back(fmt::format("{} is not a folder", dir.string()));
    return scan;
  }
  std::optional<fs::path> skip_path;
  if (skip) {
    fs::path weak = fs::weakly_canonical(*skip, ec);
    if (!ec) skip_path = weak;
  }
  return Walker(root, skip_path).run();
}

std::vector<std::string> check_paths(const std::vector<SourceFile>& files) {
  std::vector<std::string> problems;
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);
  std::ranges::sort(paths);

  const fs::path validation_root = "/root";
  std::unordered_map<std::string, std::string> by_key;    // lower-cased path -> first path
  std::unordered_map<std::string, std::string> folders;   // lower-cased folder -> a path within it
  for (const auto& path : paths) {
    if (!resolve_destination(validation_root, path)) {
      problems.push_back(fmt::format("{}: the launcher rejects this path as leaving the client folder", path));
      continue;
    }
    const std::string key = ascii_lower(path);
    if (auto [it, fresh] = by_key.try_emplace(key, path); !fresh) {
      problems.push_back(fmt::format("{} and {} differ only in letter case; Windows sees one file and the "
                                     "launcher rejects the manifest",
                                     it->second, path));
    }
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      folders.try_emplace(key.substr(0, slash), path);
    }
  }
  for (const auto& path : paths) {
    if (auto it = folders.find(ascii_lower(path)); it != folders.end()) {
      problems.push_back(fmt::format("{} is a file, but {} uses the same name, letter case aside, as a folder; "
                                     "Windows cannot hold both",
                                     path, it->second));
    }
  }

  Manifest names;
  for (const auto& path : paths) names.files.push_back({path, 0, {}, std::nullopt});
  if (auto exe = require_game_executable(names); !exe) {
    problems.push_back(fmt::format("no system/drellik.exe in the folder; the launcher refuses a manifest without "
                                   "it (\"{}\")",
                                   exe.error().message()));
  }
  return problems;
}

std::vector<ManifestFile> hash_files(const std::vector<SourceFile>& files, unsigned jobs,
                                     std::vector<std::string>& problems) {
  std::vector<ManifestFile> hashed(files.size());
  std::vector<std::optional<std::string>> failures(files.size());
  std::atomic<size_t> next{0};

  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      const SourceFile& file = files[i];
      std::error_code ec;
      const uint64_t size_before = fs::file_size(file.source, ec);
      const auto time_before = ec ? fs::file_time_type{} : fs::last_write_time(file.source, ec);
      if (ec) {
        failures[i] = fmt::format("cannot read {}: {}", file.path, ec.message());
        continue;
      }
      auto digest = sha256_file(file.source);
      if (!digest) {
        failures[i] = fmt::format("cannot hash {}: {}", file.path, digest.error().chain());
        continue;
      }
      const uint64_t size_after = fs::file_size(file.source, ec);
      const auto time_after = ec ? fs::file_time_type{} : fs::last_write_time(file.source, ec);
      if (ec || size_after != size_before || time_after != time_before) {
        failures[i] = fmt::format("{} changed while it was being hashed; run again once it is finished", file.path);
        continue;
      }
      hashed[i] = ManifestFile{file.path, size_before, std::move(*digest), std::nullopt};
    }
  };

  const size_t threads = std::clamp<size_t>(jobs, 1, std::max<size_t>(files.size(), 1));
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  for (auto& failure : failures) {
    if (failure) problems.push_back(std::move(*failure));
  }
  return hashed;
}

std::string manifest_json(Manifest manifest) {
  std::ranges::sort(manifest.files, {}, &ManifestFile::path);
  std::string out = "{\n";
  if (manifest.version) out += fmt::format("  \"version\": {},\n", json::quote(*manifest.version));
  if (manifest.baseUrl) out += fmt::format("  \"baseUrl\": {},\n", json::quote(*manifest.baseUrl));
  if (manifest.files.empty()) {
    out += "  \"files\": []\n}\n";
    return out;
  }
  out += "  \"files\": [\n";
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& f = manifest.files[i];
    out += fmt::format("    {{\"path\": {}, \"size\": {}, \"sha256\": {}", json::quote(f.path), f.size,
                       json::quote(f.sha256));
    if (f.url) out += fmt::format(", \"url\": {}", json::quote(*f.url));
    out += i + 1 < manifest.files.size() ? "},\n" : "}\n";
  }
  out += "  ]\n}\n";
  return out;
}

Status verify_manifest(std::string_view document, const Manifest& expected, std::string_view label) {
  auto parsed = parse_manifest(document);
  if (!parsed) return fail(std::move(parsed.error()).wrap(fmt::format("{} is not a valid manifest", label)));
  if (auto valid = validate_manifest(*parsed, label); !valid) return valid;
  if (auto exe = require_game_executable(*parsed); !exe) return exe;

  std::vector<ManifestFile> files = expected.files;
  std::ranges::sort(files, {}, &ManifestFile::path);
  const auto mismatch = [&](std::string what) {
    return fail(fmt::format("{} does not read back as written: {}", label, what));
  };
  if (parsed->version != expected.version) return mismatch("version");
  if (parsed->baseUrl != expected.baseUrl) return mismatch("baseUrl");
  if (parsed->files.size() != files.size()) {
    return mismatch(fmt::format("{} files instead of {}", parsed->files.size(), files.size()));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!same_entry(parsed->files[i], files[i])) return mismatch(fmt::format("files[{}]", i));
  }
  return {};
}

namespace {

// The few file operations of write_atomically, on both systems: an exclusive
// create, a write, a flush to disk and a close.
#ifdef _WIN32
int create_exclusive(const fs::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const char* data, size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
}
int flush_to_disk(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
long process_id() { return ::_getpid(); }
#else
int create_exclusive(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
long write_some(int fd, const char* data, size_t size) { return static_cast<long>(::write(fd, data, size)); }
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
long process_id() { return static_cast<long>(::getpid()); }
#endif

}  // namespace

Status write_atomically(const fs::path& path, std::string_view content) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Hidden, and named after the target and this process, so a stray one is
  // easy to recognise.
  const fs::path temp = folder / fmt::format(".{}.tmp-{}", path.filename().string(), process_id());
  const int fd = create_exclusive(temp);
  if (fd < 0) return fail(Error::last_os_error().wrap(fmt::format("cannot create {}", temp.string())));

  std::error_code ignored;
  auto abandon = [&](const Error& error, bool close_it) {
    if (close_it) close_file(fd);
    fs::remove(temp, ignored);
    return fail(error.wrap(fmt::format("cannot write {}", temp.string())));
  };
  size_t written = 0;
  while (written < content.size()) {
    const long n = write_some(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Error::last_os_error(), true);
    }
    written += static_cast<size_t>(n);
  }
  if (flush_to_disk(fd) != 0) return abandon(Error::last_os_error(), true);
  if (close_file(fd) != 0) return abandon(Error::last_os_error(), false);

  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ignored);
    return fail(Error::os(ec).wrap(fmt::format("cannot replace {}", path.string())));
  }
  return {};
}

}  // namespace tervane::manifest_tool
