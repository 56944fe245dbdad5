// tervane-manifest: writes the manifest of a game client folder. See usage().
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manifest-tool/builder.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace {

using namespace tervane;
using namespace tervane::manifest_tool;

// Prints each problem on its own line, then a summary with the count, and returns exit_refused so
// that callers can write `return refuse(...)`. Everything goes to stderr, because stdout may be
// carrying the manifest.
int refuse(const std::filesystem::path& dir, const std::vector<std::string>& problems) {
  for (const auto& p : problems) fmt::print(stderr, "error: {}\n", p);
  fmt::print(stderr, "tervane-manifest: no manifest written for {}: {} problem{}\n",
             text::escape_for_log(platform::display(dir)), problems.size(), problems.size() == 1 ? "" : "s");
  return exit_refused;
}

// Takes the folder through scan, path rules, hashing, optional object copies, read-back and
// writing, and returns the exit code. Each stage runs only if the earlier ones found no problem.
// The manifest itself is written last, but block indexes and object copies may already be on disk
// when a later stage refuses.
int run(const Options& options) {
  if (options.objects) {
    // Copies inside the client would be listed as client files next time.
    std::error_code ec, ec_objects;
    // weakly_canonical resolves links and accepts a tail that does not exist yet, so an objects
    // folder still to be created can be compared too.
    const auto dir = std::filesystem::weakly_canonical(options.dir, ec);
    const auto objects = std::filesystem::weakly_canonical(*options.objects, ec_objects);
    const auto relative = objects.lexically_relative(dir);
    // For DIR /g/client, /g/client/out gives "out" and DIR itself gives ".", both refused;
    // /g/objects gives "../objects" and passes. An empty result means that no relative path
    // exists, as between two Windows drives.
    if (!ec && !ec_objects && !relative.empty() && *relative.begin() != "..") {
      return refuse(options.dir, {"the --objects folder lies inside DIR; put it beside the client instead"});
    }
  }
  Scan scan = scan_client(options.dir, options.output);
  for (const auto& note : scan.notes) fmt::print(stderr, "note: {}\n", note);
  std::vector<std::string> problems = std::move(scan.problems);
  // Runs even when the scan found problems, so one attempt reports both kinds.
  for (auto& p : check_paths(scan.files)) problems.push_back(std::move(p));
  if (!problems.empty()) return refuse(options.dir, problems);

  unsigned jobs = options.jobs;
  // hardware_concurrency may return 0 when the count is unknown, and hash_files needs at least one
  // thread.
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  Published manifest;
  manifest.version = options.version;
  manifest.baseUrl = options.base_url;
  std::optional<BlockOutput> blocks;
  if (options.blocks) {
    // Without --objects the indexes land inside DIR, in the top-level folder that scan_client
    // leaves out, so a second run does not list them.
    blocks = options.objects ? BlockOutput{*options.objects, options.blocks_min, options.objects_url}
                             : BlockOutput{options.dir / blocks_folder_name, options.blocks_min, std::nullopt};
  }
  manifest.files = hash_files(scan.files, jobs, problems, blocks);
  if (!problems.empty()) return refuse(options.dir, problems);
  if (options.objects) {
    // Files and entries are matched by position, so neither list may be reordered after
    // hash_files. objects_url is dereferenced untested: it must be set whenever objects is.
    problems = write_objects(scan.files, manifest.files, *options.objects, *options.objects_url);
    if (!problems.empty()) return refuse(options.dir, problems);
  }

  const std::string document = manifest_json(manifest);
  const std::string label = options.output ? text::escape_for_log(platform::display(*options.output))
                                           : std::string("the manifest");
  // manifest_json sorted its own copy, so `manifest` here still has its entries in scan order.
  if (auto verified = verify_manifest(document, manifest, label); !verified) {
    fmt::print(stderr, "error: {}\n", verified.error().chain());
    return exit_refused;
  }

  uint64_t bytes = 0;
  for (const auto& f : manifest.files) bytes += f.size;
  if (options.output) {
    // The gzip copy first: should writing the manifest fail after it, both
    // files still describe a complete release (the new one or the old one),
    // while the other order could leave a stale copy beside a new manifest.
    const std::filesystem::path gz = gzip_path(*options.output);
    const std::string gz_label = text::escape_for_log(platform::display(gz));
    auto compressed = gzip(document);
    // A compression failure takes the same error path as a failed write, so `compressed` holds a
    // value once this check has passed.
    Status gz_written = compressed ? platform::write_file_atomically(gz, *compressed)
                                   : Status(fail(compressed.error()));
    if (!gz_written) {
      fmt::print(stderr, "error: {}\n",
                 std::move(gz_written.error()).wrap(fmt::format("cannot write {}", gz_label)).chain());
      return exit_refused;
    }
    if (auto written = platform::write_file_atomically(*options.output, document); !written) {
      fmt::print(stderr, "error: {}\n", std::move(written.error()).wrap(fmt::format("cannot write {}", label)).chain());
      return exit_refused;
    }
    fmt::print(stderr, "tervane-manifest: wrote {} ({} files, {} bytes) and {} ({} bytes)\n", label,
               manifest.files.size(), bytes, gz_label, compressed->size());
  } else {
    // fwrite may only fill the buffer, so a full disk or closed pipe can first show up in the
    // flush.
    if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() || std::fflush(stdout) != 0) {
      fmt::print(stderr, "error: cannot write the manifest to standard output\n");
      return exit_refused;
    }
    fmt::print(stderr, "tervane-manifest: {} files, {} bytes\n", manifest.files.size(), bytes);
  }
  return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 on every system, so that a folder named in any script arrives whole.
  const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
  // Skips the program name, if there is one. The views point into `arguments`, which must outlive
  // them.
  const std::vector<std::string_view> args(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  const auto options = parse_args(args);
  if (!options) {
    // The message, the synopsis (the first line of the help) and a pointer to
    // the rest.
    const std::string help = usage();
    fmt::print(stderr, "tervane-manifest: {}\n{}\nRun 'tervane-manifest --help' for details.\n",
               options.error().message(), help.substr(0, help.find('\n')));
    return exit_usage;
  }
  if (options->help) {
    fmt::print("{}", usage());
    return exit_ok;
  }
  return run(*options);
}
