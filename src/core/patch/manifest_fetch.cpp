#include "core/patch/manifest_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "core/log.hpp"
#include "core/patch/manifest_decode.hpp"
#include "core/patch/manifest_paths.hpp"

namespace tervane {
namespace {

constexpr size_t read_size = 1024 * 1024;

BytePieces pieces_of(const ManifestBody& body) {
  return [&body](const std::function<Status(std::string_view)>& piece) { return body.for_each_piece(piece); };
}

// What reading a body needs to know: where it comes from, how much of it is
// accepted, and how a failure is said.
struct BodyRead {
  http::BodyReader& reader;
  uint64_t max_bytes;
  const std::string& reading;  // "reading {url}"
  const Error& too_large;
};

// The body into a file beside the store as it arrives, read from there
// later: a large manifest is never held whole in memory. Nothing when that
// file cannot be made (the body is then read into memory).
std::optional<Result<ManifestBody>> read_into_store(const BodyRead& read, const ManifestStore& store) {
  std::filesystem::path spool_path;
  Result<platform::File> spool = store.create_download(spool_path);
  if (!spool) {
    log::debug(log::Target::patch, fmt::format("the manifest is read into memory: {}", spool.error().chain()));
    return std::nullopt;
  }
  const auto failed = [&](Error error) -> Result<ManifestBody> {
    (void)spool->close();
    (void)platform::remove_entry(spool_path);
    return fail(std::move(error).wrap(read.reading));
  };
  uint64_t total = 0;
  try {
    std::vector<std::byte> buffer(read_size);
    for (;;) {
      Result<size_t> got = read.reader.read(buffer);
      if (!got) return failed(std::move(got.error()));
      if (*got == 0) break;
      total += *got;
      // Decoded bytes: a small compressed body that unpacks without end
      // is cut off here.
      if (total > read.max_bytes) return failed(read.too_large);
      if (Status s = spool->write(std::span(buffer).first(*got)); !s) {
        return failed(std::move(s.error()).wrap(
            fmt::format("cannot write {}", text::escape_for_log(platform::display(spool_path)))));
      }
      // Written back as it comes: if it is kept, the sync then has
      // little left to wait for.
      spool->start_writeback(ManifestStore::download_header_bytes + total - *got, *got);
    }
  } catch (const std::bad_alloc&) {
    return failed(Error("out of memory"));
  }
  return ManifestBody::in_file(std::move(*spool), ManifestStore::download_header_bytes, total, std::move(spool_path));
}

// The body held once; the entries are decoded from it as they are read.
// The bytes are read straight into the body's free capacity, in large
// reads: no copy through a buffer of our own. `length`: the announced one.
Result<ManifestBody> read_into_memory(const BodyRead& read, std::optional<uint64_t> length) {
  std::string body;
  try {
    // One byte beyond an announced length: the read that finds the end.
    if (length) body.reserve(static_cast<size_t>(*length) + 1);
    for (;;) {
      if (body.capacity() - body.size() < read_size / 4) {
        body.reserve(std::min<size_t>(std::max(body.size() * 2, body.size() + read_size), read.max_bytes + 1));
      }
      const size_t used = body.size();
      const size_t room = std::max<size_t>(std::min(body.capacity() - used, read_size), 1);
      Result<size_t> got = size_t{0};
      body.resize_and_overwrite(used + room, [&](char* data, size_t) {
        got = read.reader.read(std::span(reinterpret_cast<std::byte*>(data + used), room));
        return used + (got ? *got : 0);
      });
      if (!got) return fail(std::move(got.error()).wrap(read.reading));
      if (*got == 0) break;
      // Decoded bytes: a small compressed body that unpacks without end is
      // cut off here.
      if (body.size() > read.max_bytes) return fail(read.too_large.wrap(read.reading));
    }
  } catch (const std::bad_alloc&) {
    return fail(Error("out of memory").wrap(read.reading));
  }
  return ManifestBody(std::move(body));
}

}  // namespace

Result<ManifestBytes> fetch_manifest_bytes(const PatchJob& job, http::Client& client, StoredManifest* stored,
                                           uint64_t max_bytes, const ManifestStore* store) {
  const std::string url = text::escape_for_log(job.manifest_url);
  http::RequestOptions options;
  options.revalidate = true;
  options.accept_gzip = true;
  if (stored) {
    options.if_none_match = stored->etag;
    options.if_modified_since = stored->last_modified;
  }
  // Every failure of http_get, a request that got no answer as well as a bad
  // status, is said in the request context, once: http_get names the request
  // itself unless the answer was a bad status.
  auto response = http::http_get(client, job.manifest_url, 0, job.cancel, options);
  if (!response) {
    if (response.error().kind() != ErrorKind::bad_status) return fail(std::move(response.error()));
    return fail(std::move(response.error()).wrap(fmt::format("requesting {}", url)));
  }

  ManifestBytes out;
  if (response->status == 304) {
    // "Not modified" means "your copy is still current": without a copy
    // named in the request there is nothing it could refer to, and its empty
    // body must not pass for the manifest.
    if (!stored || !options.conditional()) {
      return fail(Error("the server answered 304 Not Modified to a request that named no stored copy")
                      .wrap(fmt::format("requesting {}", url)));
    }
    out.body = std::move(stored->manifest);
    out.etag = std::move(stored->etag);
    out.last_modified = std::move(stored->last_modified);
    out.signature = std::move(stored->signature);
    out.not_modified = true;
    return out;
  }
  out.etag = std::move(response->etag);
  out.last_modified = std::move(response->last_modified);

  const std::string reading = fmt::format("reading {}", url);
  const Error too_large(fmt::format("manifest is larger than {} bytes", max_bytes));
  // A compressed body's announced length is not the manifest's; the decoded
  // bytes are counted as they come.
  const std::optional<uint64_t> length = response->decoded ? std::nullopt : response->content_length;
  if (length && *length > max_bytes) return fail(too_large.wrap(reading));

  const BodyRead read{*response->reader, max_bytes, reading, too_large};
  std::optional<Result<ManifestBody>> body;
  if (store) body = read_into_store(read, *store);
  if (!body) body = read_into_memory(read, length);
  if (!*body) return fail(std::move(body->error()));
  out.body = std::move(**body);
  return out;
}

Result<Manifest> fetch_manifest(const PatchJob& job, http::Client& client, std::optional<SignedRelease>* release) {
  auto fetched = fetch_manifest_bytes(job, client, nullptr);
  if (!fetched) return fail(std::move(fetched.error()));
  // The signature is checked over the exact bytes before any of them is read
  // as a manifest.
  auto signed_release = verify_release(job, client, pieces_of(fetched->body), fetched->signature);
  if (!signed_release) return fail(std::move(signed_release.error()));
  if (release != nullptr) *release = *signed_release;
  return parse_manifest(fetched->body, job.manifest_url);
}

Result<Manifest> obtain_manifest(const PatchJob& job, http::Client& client, std::optional<SignedRelease>* release,
                                 uint64_t max_bytes) {
  const std::string url = text::escape_for_log(job.manifest_url);
  std::optional<ManifestStore> store;
  std::optional<StoredManifest> stored;
  if (!job.manifest_store.empty()) {
    store.emplace(job.manifest_store, job.client_root, job.manifest_url);
    stored = store->load(max_bytes);
  }
  // Validators are only worth sending with a copy to fall back on.
  auto fetched = fetch_manifest_bytes(job, client, stored ? &*stored : nullptr, max_bytes, store ? &*store : nullptr);
  stored.reset();
  if (!fetched) return fail(std::move(fetched.error()));
  if (fetched->not_modified) {
    log::info(log::Target::patch, fmt::format("manifest {} not modified since the last check", url));
  }

  // From here on the bytes are treated alike, whether they came from the
  // server or from the stored copy. A stored copy is forgotten when it fails
  // a check (a launcher with stricter rules may reject what an earlier one
  // kept), so the next run fetches anew.
  const auto reject = [&](Error error) -> Result<Manifest> {
    fetched->body = ManifestBody();  // closes the record it may lie in
    if (store) store->forget();
    return fail(std::move(error));
  };
  // The signature (the stored copy's after a 304, else fetched now) is
  // checked over the exact bytes before the entries read from them are used.
  auto signed_release = verify_release(job, client, pieces_of(fetched->body), fetched->signature);
  if (!signed_release) return reject(std::move(signed_release.error()));
  if (release != nullptr) *release = *signed_release;
  auto manifest = parse_manifest(fetched->body, job.manifest_url);
  if (!manifest) return reject(std::move(manifest.error()));
  if (Status s = validate_manifest(*manifest, job.manifest_url); !s) return reject(std::move(s.error()));
  log::info(log::Target::patch, fmt::format("manifest {}: version {}, {} files", url, debug_version(manifest->version),
                                            manifest->files.size()));
  if (Status s = require_game_executable(*manifest); !s) return reject(std::move(s.error()));

  // Kept for the next check only when the server gave a way to ask whether
  // it changed.
  if (store && !fetched->not_modified) {
    if (fetched->etag.empty() && fetched->last_modified.empty()) {
      store->forget();
    } else {
      StoredManifest copy{std::move(fetched->etag), std::move(fetched->last_modified), std::move(fetched->body),
                          std::move(fetched->signature)};
      if (Status s = store->save(copy); !s) {
        log::warn(log::Target::patch,
                  fmt::format("the manifest is not kept for the next check: {}", s.error().chain()));
      }
    }
  }
  return manifest;
}

std::string debug_version(const std::optional<std::string>& version) {
  if (!version) return "None";
  // Quotes and backslashes escaped as in a string literal; control characters
  // escaped and a long label cut by the log rule. Only the start of the label
  // is looked at: the rest would be cut anyway.
  std::string quoted;
  for (char c : text::cut_utf8(*version, text::log_text_limit + 4)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Some(\"" + text::escape_for_log(quoted) + "\")";
}

}  // namespace tervane
