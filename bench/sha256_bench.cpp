// Throughput of the SHA-256 compression paths and of the whole hasher on
// in-memory buffers. Figures only; nothing here fails on time.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/sha256.hpp"

namespace {

using tervane::Sha256;
namespace detail = tervane::sha256_detail;

// The fixed seed gives the same bytes on every run, so figures compare. Each byte is the top eight
// bits of the state, since the low bits of such a generator repeat after short periods.
std::vector<std::byte> make_buffer(size_t size) {
  std::vector<std::byte> buffer(size);
  uint32_t x = 0x9e3779b9;
  for (std::byte& b : buffer) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::byte>(x >> 24);
  }
  return buffer;
}

// A null compress marks the run as skipped instead of calling through it. Sizes must be multiples
// of 64, or the tail would count as processed without being compressed.
void run_compress(benchmark::State& state, detail::CompressFn compress) {
  if (compress == nullptr) {
    state.SkipWithError("processor lacks the SHA extensions");
    return;
  }
  const auto size = static_cast<size_t>(state.range(0));
  const auto buffer = make_buffer(size);
  // The standard SHA-256 starting state, set once: each iteration goes on from the digest the last
  // one left.
  uint32_t digest[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (auto _ : state) {
    // The count is in 64-byte blocks: 4096 bytes make 64.
    compress(digest, buffer.data(), size / 64);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_CompressPortable(benchmark::State& state) { run_compress(state, detail::compress_portable); }
void BM_CompressHardware(benchmark::State& state) { run_compress(state, detail::hardware_compress()); }
BENCHMARK(BM_CompressPortable)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_CompressHardware)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The whole hasher (update + padding + hex) on messages of a given size, with
// the implementation the process would pick, then forced portable.
void run_hasher(benchmark::State& state, bool hardware) {
  if (hardware && detail::hardware_compress() == nullptr) {
    state.SkipWithError("processor lacks the SHA extensions");
    return;
  }
  // This setting outlives the call, so it is made before the timed loop and turned back on after
  // it.
  detail::use_hardware(hardware);
  const auto buffer = make_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Finalizing consumes the hasher, so each iteration needs a new one.
    Sha256 hasher;
    hasher.update(buffer);
    benchmark::DoNotOptimize(std::move(hasher).finalize());
  }
  detail::use_hardware(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HasherPortable(benchmark::State& state) { run_hasher(state, false); }
void BM_HasherHardware(benchmark::State& state) { run_hasher(state, true); }
// 55 bytes is the longest message that pads into one block: 55 + 1 marker byte + 8 length bytes =
// 64.
BENCHMARK(BM_HasherPortable)->Arg(55)->Arg(1000)->Arg(1 << 20);
BENCHMARK(BM_HasherHardware)->Arg(55)->Arg(1000)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
