#include "core/sha256.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "platform/win32.hpp"
#endif
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using sha256_detail::active_implementation;
using sha256_detail::compress_portable;
using sha256_detail::hardware_compress;
using sha256_detail::use_hardware;

constexpr size_t k_mib = size_t{1} << 20;

std::string digest_of(std::string_view message) {
  Sha256 hasher;
  hasher.update(message);
  return std::move(hasher).finalize();
}

// Feeds `message` in pieces ending at the given offsets (ascending, each at
// most message.size()), then the rest.
std::string digest_in_pieces(std::string_view message, const std::vector<size_t>& cuts) {
  Sha256 hasher;
  size_t at = 0;
  for (size_t cut : cuts) {
    hasher.update(message.substr(at, cut - at));
    at = cut;
  }
  hasher.update(message.substr(at));
  return std::move(hasher).finalize();
}

std::string random_bytes(std::mt19937_64& rng, size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::vector<size_t> random_cuts(std::mt19937_64& rng, size_t size, size_t count) {
  std::vector<size_t> cuts(count);
  for (size_t& c : cuts) c = size == 0 ? 0 : rng() % (size + 1);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

// The first five are the SHA-256 examples published by NIST with FIPS 180-4
// (Cryptographic Standards and Guidelines, "Examples with Intermediate
// Values", SHA256.pdf and SHA2_Additional.pdf). The padding-boundary digests
// and the last one were computed with two independent implementations
// (coreutils sha256sum and Python's hashlib) and agree.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> table = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 bytes still leave room for the length in the same block; 56 to 64
      // need a second block holding only padding and the length.
      {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 a", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      // The first state word is 0x00000691: written with its leading zeros.
      {"leading zeros", "596138", "00000691457f4f0ce13e187b9ab4fda6d42c8647752909b8f71f9dbd8f6bd4ab"},
  };
  return table;
}

// Runs each test once per compression implementation; the hardware run is
// skipped on a processor without the SHA extensions.
class Sha256Implementations : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && hardware_compress() == nullptr) GTEST_SKIP() << "processor lacks the SHA extensions";
    use_hardware(GetParam());
    ASSERT_EQ(active_implementation(), GetParam() ? "sha-ni" : "portable");
  }
  void TearDown() override { use_hardware(true); }
};

INSTANTIATE_TEST_SUITE_P(Sha256, Sha256Implementations, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "Hardware" : "Portable";
                         });

TEST_P(Sha256Implementations, PublishedAndBoundaryVectors) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    const std::string digest = digest_of(v.message);
    EXPECT_EQ(digest, v.digest);
    EXPECT_EQ(digest.size(), 64u);
    // The same message byte by byte passes through the block buffer only.
    Sha256 hasher;
    for (char c : v.message) hasher.update(std::string_view(&c, 1));
    EXPECT_EQ(std::move(hasher).finalize(), v.digest);
  }
}

TEST_P(Sha256Implementations, HowTheMessageIsSplitDoesNotMatter) {
  std::mt19937_64 rng(20240611);
  const std::string message = random_bytes(rng, 2 * k_mib + 123);
  const std::string whole = digest_of(message);

  Sha256 bytewise;
  for (char c : message) bytewise.update(std::string_view(&c, 1));
  EXPECT_EQ(std::move(bytewise).finalize(), whole);

  EXPECT_EQ(digest_in_pieces(message, {k_mib, 2 * k_mib}), whole);  // 1 MiB pieces + rest

  const std::string_view prefix = std::string_view(message).substr(0, 50'000);
  const std::string prefix_digest = digest_of(prefix);
  for (int round = 0; round < 50; ++round) {
    EXPECT_EQ(digest_in_pieces(prefix, random_cuts(rng, prefix.size(), 1 + rng() % 40)), prefix_digest);
  }

  // Empty updates, with and without a null pointer, change nothing.
  Sha256 with_empty;
  with_empty.update(std::span<const std::byte>());
  with_empty.update(std::string_view(message).substr(0, 5));
  with_empty.update(std::span<const std::byte>());
  with_empty.update(std::string_view(message).substr(5));
  with_empty.update(std::string_view());
  EXPECT_EQ(std::move(with_empty).finalize(), whole);
}

TEST(Sha256Paths, CompressionFunctionsAgreeOnRandomStatesAndBlocks) {
  const auto hardware = hardware_compress();
  if (hardware == nullptr) GTEST_SKIP() << "processor lacks the SHA extensions";
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t blocks = 1 + rng() % 17;
    const std::string data = random_bytes(rng, 64 * blocks);
    uint32_t portable_state[8];
    uint32_t hardware_state[8];
    for (uint32_t& w : portable_state) w = static_cast<uint32_t>(rng());
    std::copy(std::begin(portable_state), std::end(portable_state), hardware_state);

    const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
    compress_portable(portable_state, bytes, blocks);
    hardware(hardware_state, bytes, blocks);
    ASSERT_TRUE(std::equal(std::begin(portable_state), std::end(portable_state), hardware_state))
        << "round " << round << ", " << blocks << " blocks";
  }
}

TEST(Sha256Paths, HashersAgreeOverRandomLengthsAndSplits) {
  if (hardware_compress() == nullptr) GTEST_SKIP() << "processor lacks the SHA extensions";
  std::mt19937_64 rng(42);
  for (int round = 0; round < 300; ++round) {
    const std::string message = random_bytes(rng, rng() % 3000);
    const auto cuts = random_cuts(rng, message.size(), rng() % 8);
    use_hardware(false);
    const std::string portable = digest_in_pieces(message, cuts);
    use_hardware(true);
    const std::string hardware = digest_in_pieces(message, random_cuts(rng, message.size(), rng() % 8));
    ASSERT_EQ(portable, hardware) << "length " << message.size();
  }
}

class Sha256File : public testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(Sha256File, MatchesTheInMemoryDigestAroundTheBufferSize) {
  // Sizes around the 1 MiB read buffer: a full read must not be taken as the
  // end, and a final read of one byte must not be lost.
  std::mt19937_64 rng(99);
  for (size_t size : {size_t{0}, size_t{1}, k_mib - 1, k_mib, k_mib + 1, 2 * k_mib + 65}) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(rng, size);
    const fs::path path = dir / ("file-" + std::to_string(size));
    test::write_file(path, content);
    const auto digest = sha256_file(path);
    ASSERT_TRUE(digest.has_value()) << digest.error().chain();
    EXPECT_EQ(*digest, digest_of(content));
  }
  EXPECT_EQ(sha256_file(dir / "file-0").value(), vectors()[0].digest);
}

// Each case gives the bare system error, without context.
void expect_os_error(const Result<std::string>& result, int code) {
  ASSERT_FALSE(result.has_value()) << "got a digest: " << *result;
  EXPECT_EQ(result.error().os_code(), code);
  EXPECT_EQ(result.error().cause(), nullptr);
#if defined(_WIN32)
  // A Win32 error code with the system's text for it.
  EXPECT_EQ(result.error().message(), platform::win32::error(static_cast<unsigned long>(code)).message());
#else
  EXPECT_EQ(result.error().message(), Error::os(std::error_code(code, std::system_category())).message());
#endif
}

TEST_F(Sha256File, FolderAndMissingFileAreErrors) {
#if defined(_WIN32)
  // ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND.
  expect_os_error(sha256_file(dir.path()), 5);
  expect_os_error(sha256_file(dir / "missing.bin"), 2);
  expect_os_error(sha256_file(dir / "missing" / "deeper.bin"), 3);
#else
  expect_os_error(sha256_file(dir.path()), EISDIR);
  expect_os_error(sha256_file(dir / "missing.bin"), ENOENT);
  expect_os_error(sha256_file(dir / "missing" / "deeper.bin"), ENOENT);
#endif
}

#if !defined(_WIN32)
TEST_F(Sha256File, AFifoIsRefusedWithoutWaitingForAWriter) {
  // Only regular files are hashed: a FIFO planted where a file is expected
  // could otherwise hold the run forever. The writer below only comes along
  // when a reader already waits, so an implementation that opened the FIFO
  // would get its bytes and a digest instead of the error.
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    for (int i = 0; i < 500 && !finished; ++i) {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        (void)!write(fd, "bytes", 5);
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto digest = sha256_file(fifo);
  finished = true;
  writer.join();
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(digest.has_value()) << "hashed a FIFO: " << *digest;
  EXPECT_EQ(digest.error().message(), fifo.string() + " is not a regular file");
}
#endif

#if defined(__linux__)
TEST_F(Sha256File, ReadFailureIsAnError) {
  // Our own memory image opens fine but cannot be read at offset 0, which is
  // never mapped: the read itself fails with EIO.
  expect_os_error(sha256_file("/proc/self/mem"), EIO);
}
#endif

#if !defined(_WIN32)
TEST_F(Sha256File, UnreadableFileIsAnError) {
  const fs::path path = dir / "locked.bin";
  test::write_file(path, "secret");
  fs::permissions(path, fs::perms::none);
  // The folder must stay searchable for the unprivileged user below, so that
  // only the file's own mode stands in the way.
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);

  // Root reads any file whatever its mode: check from a child process that
  // gives up root for the user "nobody" first.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const auto result = sha256_file(path);
    _exit(result.has_value() ? 1 : result.error().os_code() == EACCES ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: got a digest, 2: got another error than EACCES";
}
#endif

TEST(Digest, IsMadeOnlyFromItsTextAndComparesWithIt) {
  Sha256 hash;
  hash.update(std::string_view("abc"));
  const std::string text = std::move(hash).finalize();
  const auto digest = Digest::from_hex(text);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->hex(), text);
  EXPECT_TRUE(*digest == text);
  EXPECT_FALSE(*digest == std::string(64, '0'));
  EXPECT_EQ(Digest().hex(), std::string(64, '0'));
  EXPECT_NE(*digest, Digest());
  std::string upper = text;
  std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c; });
  const std::string not_digests[] = {
      "",
      text.substr(1),
      text + "0",
      upper,
      text.substr(1) + "g",
      text.substr(2) + "\xC3\xA9",
      std::string(64, ' '),
      text.substr(0, 63) + std::string(1, '\0'),
  };
  for (const std::string& bad : not_digests) {
    EXPECT_FALSE(Digest::from_hex(bad)) << bad;
    EXPECT_FALSE(*digest == bad) << bad;
  }
  // Every byte at every place: only the sixteen lower-case digits make a
  // digest, and they keep their value wherever they stand.
  for (size_t at = 0; at < 64; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string written = text;
      written[at] = static_cast<char>(byte);
      const bool digit = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
      const auto read = Digest::from_hex(written);
      ASSERT_EQ(read.has_value(), digit) << "byte " << byte << " at " << at;
      if (read) {
        ASSERT_EQ(read->hex(), written);
      }
    }
  }
  // Ordered by their bytes, as their text would be.
  std::string low(64, '0');
  std::string high(64, '0');
  low.back() = '1';
  high.front() = '1';
  EXPECT_LT(*Digest::from_hex(low), *Digest::from_hex(high));
}

}  // namespace
}  // namespace tervane
