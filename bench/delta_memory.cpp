// Peak memory of six delta builds at once, each with a hostile block index: a
// valid head whose groups are as small as the cut rules let its publisher
// make them (one chunk of a few dozen bytes each), with valid chunk entries,
// for a 3 MiB file of which the client holds nothing usable. Every build
// fetches its head, scans the old file, fetches every chunk entry and the
// whole file in ranges, unless the run's memory for delta builds refuses it.
//
//   build/<preset>/bench/delta_memory [--unbounded]
//
// Prints, per build, whether it was built from blocks or refused (and why),
// the memory the budget handed out at most, and the process's peak resident
// memory above what it held before the builds (the server's copies of the
// files and indexes excluded). --unbounded gives the builds a budget without
// limit, for comparison.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/patch/block_index.hpp"
#include "core/patch/delta.hpp"
#include "core/patch/manifest.hpp"
#include "core/sha256.hpp"
#include "support/content.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tervane;

constexpr size_t MiB = 1024 * 1024;

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The whole index of `data` cut into groups of one chunk of `chunk` bytes.
struct Index {
  std::string bytes;
  uint64_t head = 0;
};
Index hostile_index(const std::string& data, uint64_t chunk) {
  const uint64_t groups = (data.size() + chunk - 1) / chunk;
  std::string head;
  head += blocks::magic;
  put_le(head, blocks::format_version, 4);
  put_le(head, blocks::header_size, 4);
  put_le(head, data.size(), 8);
  const std::string sha = test::digest_of(data);
  for (size_t i = 0; i < 32; ++i) head += static_cast<char>(std::stoi(sha.substr(2 * i, 2), nullptr, 16));
  put_le(head, groups, 8);
  put_le(head, groups, 8);
  put_le(head, 64, 4);         // fine_min: binds every chunk of a group but its last, here its only one
  put_le(head, 16 * 1024, 4);  // fine_max
  head += static_cast<char>(11);
  head += static_cast<char>(17);
  put_le(head, 256, 2);
  head += static_cast<char>(blocks::fine_digest_size);
  head += static_cast<char>(blocks::group_digest_size);
  head.resize(blocks::header_size, '\0');
  std::string fines;
  for (uint64_t g = 0; g < groups; ++g) {
    blocks::Chunk c;
    c.offset = g * chunk;
    c.length = static_cast<uint32_t>(std::min<uint64_t>(chunk, data.size() - c.offset));
    Sha256 h;
    h.update(std::string_view(data).substr(c.offset, c.length));
    const std::string hex = std::move(h).finalize();
    for (size_t i = 0; i < blocks::fine_digest_size; ++i) {
      c.digest[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    std::string entry;
    blocks::append_fine_entry(entry, c);
    fines += entry;
    const blocks::GroupDigest digest = blocks::group_digest(entry);
    put_le(head, c.length, 4);
    put_le(head, 1, 2);
    head.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return Index{head + fines, head.size()};
}

uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool unbounded = argc > 1 && std::string_view(argv[1]) == "--unbounded";
  constexpr int builds = 6;
  // Groups of one chunk each, of these lengths: the cut rules bind only a
  // group's chunks before its last, so a publisher may make them this
  // small. 2 bytes make a head of 33 MiB, under the 64 MiB a head may have.
  const uint64_t chunks[builds] = {2, 8, 24, 48, 64, 128};
  test::TempDir dir;
  test::FaultServer server;
  std::vector<std::string> data(builds);
  std::vector<Index> indexes(builds);
  Manifest manifest;
  for (int i = 0; i < builds; ++i) {
    data[i] = test::content_of(3 * MiB, 100 + i);
    indexes[i] = hostile_index(data[i], chunks[i]);
    const std::string index_path = fmt::format("f{}.blocks", i);
    server.serve(fmt::format("/f{}", i), data[i]);
    server.serve("/" + index_path, indexes[i].bytes);
    manifest.files.push_back(
        ManifestEntry{fmt::format("f{}", i),
                      data[i].size(),
                      test::digest_of(data[i]),
                      {},
                      BlockIndexRef{index_path, indexes[i].head,
                                    test::digest_of(indexes[i].bytes.substr(0, indexes[i].head)), std::nullopt}});
    test::write_file(dir / fmt::format("old{}", i), test::content_of(3 * MiB, 200 + i));
  }
  DeltaMemory memory = unbounded ? DeltaMemory(UINT64_MAX, UINT64_MAX) : DeltaMemory();
  std::vector<Result<DeltaOutcome>> outcomes(builds, fail("not run"));
  // The peak from here on: what the builds add.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const uint64_t before = status_kib("VmRSS:");
  std::vector<std::thread> threads;
  for (int i = 0; i < builds; ++i) {
    threads.emplace_back([&, i] {
      auto client = http::make_client(http::default_settings());
      if (!client) return;
      const DeltaJob job{manifest.files[i],
                         server.url(fmt::format("/f{}", i)),
                         server.url(fmt::format("/f{}.blocks", i)),
                         dir / fmt::format("f{}.part", i),
                         dir / fmt::format("old{}", i),
                         CancelFlag(),
                         {},
                         &memory};
      outcomes[i] = build_from_blocks(job, **client);
    });
  }
  for (std::thread& t : threads) t.join();
  const uint64_t peak = status_kib("VmHWM:");
  fmt::print("six delta builds at once of 3 MiB files with hostile block indexes\n");
  for (int i = 0; i < builds; ++i) {
    fmt::print("  f{}: a head of {:.1f} MiB ({} groups of one {}-byte chunk)", i,
               static_cast<double>(indexes[i].head) / MiB, (3 * MiB + chunks[i] - 1) / chunks[i], chunks[i]);
    if (!outcomes[i]) {
      fmt::print(": failed: {}\n", outcomes[i].error().chain());
    } else if (outcomes[i]->built) {
      fmt::print(": built from blocks, {:.1f} MiB fetched\n", static_cast<double>(outcomes[i]->fetched) / MiB);
    } else {
      fmt::print(": fetched whole: {}\n", outcomes[i]->reason);
    }
  }
  fmt::print("budget: {}; handed out at most {:.1f} MiB\n",
             unbounded ? std::string("none")
                       : fmt::format("{} MiB shared, {} MiB a file", memory.total() / MiB, memory.per_file() / MiB),
             static_cast<double>(memory.peak()) / MiB);
  fmt::print("peak resident memory above the start: {:.1f} MiB (start {:.1f} MiB, peak {:.1f} MiB)\n",
             static_cast<double>(peak > before ? peak - before : 0) / 1024, static_cast<double>(before) / 1024,
             static_cast<double>(peak) / 1024);
  return 0;
}
