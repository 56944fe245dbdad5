/*
 * Checks multi-range HTTP requests: how the Range value is written, how a multipart boundary is
 * found, and how the answer's parts are read back. The fixture serves one file from a local fault
 * server, requests ranges of it and compares each part read with the same slice of the file. A
 * part has to be opened with next_part and then read until zero bytes come back before the next
 * one is opened. Failures are sorted by a mismatch flag, which tells an answer that does not fit
 * the request from a transfer that broke.
 */
#include "http/ranges.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/content.hpp"
#include "support/fault_server.hpp"

namespace tervane::http {
namespace {

using test::content_of;
using test::Fault;
using test::FaultServer;

TEST(Ranges, HeaderValueAndMultipartBoundary) {
  // Both ends of a range are inclusive, so {100, 100} asks for a single byte.
  const std::vector<ByteRange> ranges = {{0, 9}, {100, 100}, {5000, 6023}};
  EXPECT_EQ(range_header_value(ranges), "bytes=0-9,100-100,5000-6023");

  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // The media type and the parameter name match in any letter case, other parameters may come
  // first, and quotes are stripped from the value. An empty boundary or one of 71 characters
  // counts as none.
  const std::vector<Case> cases = {
      {"multipart/byteranges; boundary=00000000001", "00000000001"},
      {"Multipart/ByteRanges;boundary=\"a b\"", "a b"},
      {"multipart/byteranges; charset=x; BOUNDARY=zz", "zz"},
      {"multipart/byteranges", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"multipart/byteranges; boundary=" + std::string(71, 'x'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(byteranges_boundary(c.content_type), c.boundary) << c.content_type;
}

// Reads every part of an answer: the bytes of each, by position in the
// asked list; stops at the first error, returned with its mismatch flag.
struct Read {
  // Holds only parts read to their end; when a read fails, the bytes already taken from that part
  // are dropped.
  std::vector<std::pair<size_t, std::string>> parts;
  std::optional<std::string> error;
  bool mismatch = false;
};
Read read_all(RangeReader& reader) {
  Read out;
  std::vector<std::byte> buffer(1000);
  for (;;) {
    auto part = reader.next_part();
    if (!part) {
      out.error = part.error().chain();
      out.mismatch = reader.mismatch();
      return out;
    }
    // An empty optional is the normal end of the answer, as opposed to an error.
    if (!*part) return out;
    std::string bytes;
    for (;;) {
      auto n = reader.read(buffer);
      if (!n) {
        out.error = n.error().chain();
        out.mismatch = reader.mismatch();
        return out;
      }
      // Zero bytes end this part only. The 1000-byte buffer means a 3000-byte part takes at least
      // three reads, hence the appending.
      if (*n == 0) break;
      bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    out.parts.emplace_back(**part, std::move(bytes));
  }
}

// GoogleTest builds a new fixture for each test, so a fault set in one does not reach the next.
class RangeAnswers : public ::testing::Test {
 protected:
  RangeAnswers() : content(content_of(100'000, 4)) { server.serve("/f", content); }

  std::expected<RangeAnswer, RangeRequestError> get(const std::vector<ByteRange>& ranges) {
    auto made = make_client(default_settings());
    // Kept in the fixture so that the client is still alive while the caller reads the answer. The
    // next call replaces it, so finish with one answer before asking for another.
    client = std::move(*made);
    return http_get_ranges(*client, server.url("/f"), ranges, content.size(), cancel);
  }
  std::string slice(const ByteRange& r) const { return content.substr(r.first, r.size()); }

  FaultServer server;
  const std::string content;
  std::unique_ptr<Client> client;
  CancelFlag cancel;
  // The last range ends on the final byte of the 100,000-byte file.
  const std::vector<ByteRange> three = {{0, 99}, {5000, 7999}, {99'990, 99'999}};
};

TEST_F(RangeAnswers, SeveralRangesComeAsPartsInTheOrderAsked) {
  auto answer = get(three);
  ASSERT_TRUE(answer.has_value()) << answer.error().error.chain();
  ASSERT_TRUE(answer->honoured);
  const Read read = read_all(*answer->parts);
  ASSERT_FALSE(read.error) << *read.error;
  ASSERT_EQ(read.parts.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(read.parts[k].first, k);
    EXPECT_EQ(read.parts[k].second, slice(three[k])) << k;
  }
  EXPECT_EQ(server.requests_for("/f").front().range, "bytes=0-99,5000-7999,99990-99999");
}

TEST_F(RangeAnswers, OneRangeIsAPlain206) {
  // A lone range is read through the same reader and shows up as one part.
  auto answer = get({three[1]});
  ASSERT_TRUE(answer.has_value());
  const Read read = read_all(*answer->parts);
  ASSERT_FALSE(read.error) << *read.error;
  ASSERT_EQ(read.parts.size(), 1u);
  EXPECT_EQ(read.parts[0].second, slice(three[1]));
}

TEST_F(RangeAnswers, WhatWasNotAskedIsAMismatchAndABrokenTransferIsNot) {
  {
    SCOPED_TRACE("the first range alone");
    server.set_fault("/f", Fault::first_range_only());
    auto answer = get(three);
    ASSERT_TRUE(answer.has_value());
    const Read read = read_all(*answer->parts);
    // Leaving ranges out is no error to the reader; the caller notices only by counting, here one
    // part of three.
    EXPECT_FALSE(read.error);
    ASSERT_EQ(read.parts.size(), 1u);
    EXPECT_EQ(read.parts[0].second, slice(three[0]));
  }
  {
    SCOPED_TRACE("a part of another range");
    // Part 1 is shifted by 3, so 5000-7999 comes back as 5003-8002. Part 0 has been read whole by
    // then and is kept.
    server.set_fault("/f", Fault::wrong_part_range(1, 3));
    auto answer = get(three);
    ASSERT_TRUE(answer.has_value());
    const Read read = read_all(*answer->parts);
    EXPECT_EQ(read.parts.size(), 1u);
    ASSERT_TRUE(read.error);
    EXPECT_TRUE(read.mismatch);
    EXPECT_EQ(*read.error, "the server answered bytes 5003-8002/100000 for bytes 5000-7999/100000");
  }
  {
    SCOPED_TRACE("a single range that is not the one asked");
    server.set_fault("/f", Fault::wrong_content_range(5));
    auto answer = get({three[1]});
    // With a single range the request itself fails, so the flag is in the returned error and there
    // is no reader to ask.
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().mismatch);
  }
  {
    SCOPED_TRACE("cut off inside a part");
    // The first part carries 100 bytes and the second 3000, so a cut at 2000 falls inside the
    // second.
    server.set_fault("/f", Fault::truncate(2000));
    auto answer = get(three);
    ASSERT_TRUE(answer.has_value());
    const Read read = read_all(*answer->parts);
    ASSERT_TRUE(read.error);
    EXPECT_FALSE(read.mismatch) << *read.error;
  }
  {
    SCOPED_TRACE("Range ignored");
    server.set_fault("/f", Fault::ignore_range());
    auto answer = get(three);
    ASSERT_TRUE(answer.has_value());
    // The request still succeeds, so a caller has to check this before it reads any parts.
    EXPECT_FALSE(answer->honoured);
  }
}

// Answers that step down rather than fail: a refusal of several ranges is a
// mismatch (the caller asks one by one), and a part shorter than asked is
// taken as long as it brings enough.
TEST_F(RangeAnswers, RefusedListsAreAMismatchAndShortPartsAreKept) {
  struct Case {
    const char* name;
    Fault fault;
    std::vector<ByteRange> asked;
    bool mismatch;                  // the request fails as a mismatch
    std::vector<ByteRange> served;  // else: the parts, in order
  };
  const std::vector<ByteRange> long_three = {{0, 29'999}, {40'000, 40'099}, {50'000, 99'999}};
  // A cap of 20,000 turns 1000-60999 into 1000-20999, since 1000 + 20,000 - 1 = 20,999, while the
  // 100-byte range stays whole because it is under the cap. Of the 60,000 bytes asked, 20,000 are
  // enough to be taken but 1000 are not, and that becomes a mismatch.
  const std::vector<Case> cases = {
      {"416 to several ranges", Fault::refuse_multi_range(), three, true, {}},
      {"416 to one range", Fault::status(416), {three[1]}, true, {}},
      {"one range capped", Fault::cap_range(20'000), {{1000, 60'999}}, false, {{1000, 20'999}}},
      {"every part capped",
       Fault::cap_range(20'000),
       long_three,
       false,
       {{0, 19'999}, {40'000, 40'099}, {50'000, 69'999}}},
      {"capped a little short of the end", Fault::cap_range(59'000), {{1000, 60'999}}, false, {{1000, 59'999}}},
      {"capped far below what is taken", Fault::cap_range(1000), {{1000, 60'999}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_fault("/f", c.fault);
    auto answer = get(c.asked);
    if (c.mismatch) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_TRUE(answer.error().mismatch) << answer.error().error.chain();
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().error.chain();
    ASSERT_TRUE(answer->honoured);
    std::vector<ByteRange> served;
    std::vector<std::byte> buffer(4096);
    for (;;) {
      auto part = answer->parts->next_part();
      ASSERT_TRUE(part.has_value()) << part.error().chain();
      if (!*part) break;
      std::string bytes;
      for (;;) {
        auto n = answer->parts->read(buffer);
        ASSERT_TRUE(n.has_value()) << n.error().chain();
        if (*n == 0) break;
        bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      // Asked before next_part moves on, as it describes the current part. The bytes are compared
      // with the range served, which may end earlier than the one asked.
      served.push_back(answer->parts->served());
      EXPECT_EQ(bytes, slice(served.back()));
    }
    EXPECT_EQ(served, c.served);
  }
  server.clear_fault("/f");
}

}  // namespace
}  // namespace tervane::http
