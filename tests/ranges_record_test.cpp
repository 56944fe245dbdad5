#include "core/patch/ranges_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/patch/staging.hpp"
#include "core/sha256.hpp"
#include "support/content.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using ranges_record::Range;
using test::digest_of;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;

constexpr uint64_t size = 1000;
const std::string sha = digest_of("the file");
const Digest digest = *Digest::from_hex(sha);

// A record body with its check line, as a writer that means it would make it.
std::string checked(const std::string& body) {
  Sha256 check;
  check.update(std::string_view(body));
  return body + "check " + std::move(check).finalize() + "\n";
}
std::string head(uint64_t of_size = size, const std::string& of_sha = sha) {
  return fmt::format("tervane-ranges 1\nsize {}\nsha256 {}\n", of_size, of_sha);
}

const std::vector<Range> three = {{100, 400, 300}, {400, 700, 12}, {700, 1000, 0}};

TEST(RangesRecord, ARecordReadsBackAsWritten) {
  const std::string text = ranges_record::format(size, digest, three);
  EXPECT_EQ(text, checked(head() + "range 100 400 300\nrange 400 700 12\nrange 700 1000 0\n"));
  EXPECT_EQ(ranges_record::parse(text, size, digest), three);
  EXPECT_THAT(ranges_record::parse(checked(head() + "range 0 1000 1000\n"), size, digest),
              ::testing::Optional(ElementsAre(Range{0, 1000, 1000})));
}

// Every cut of a whole record, at any byte, is refused: a record torn by a
// crash is never taken for a shorter one.
TEST(RangesRecord, ATornRecordIsNeverTrusted) {
  const std::string text = ranges_record::format(size, digest, three);
  for (size_t length = 0; length < text.size(); ++length) {
    EXPECT_EQ(ranges_record::parse(text.substr(0, length), size, digest), std::nullopt) << length << " bytes";
  }
  EXPECT_EQ(ranges_record::parse(text + "range 0 1 1\n", size, digest), std::nullopt) << "a line after the check";
}

TEST(RangesRecord, AnEditedOrForeignRecordIsNeverTrusted) {
  const std::string whole = ranges_record::format(size, digest, three);
  std::string edited = whole;
  edited.replace(edited.find("range 400 700 12"), 16, "range 400 700 99");
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      // Changed after it was written: the check line no longer matches.
      {"a count edited", edited},
      {"the check edited", whole.substr(0, whole.size() - 2) + (whole[whole.size() - 2] == '0' ? "1\n" : "0\n")},
      {"no check line", head() + "range 100 1000 0\n"},
      {"the check line without its line end", whole.substr(0, whole.size() - 1)},
      // Whole, but of another file.
      {"another size", ranges_record::format(size + 1, digest, std::vector<Range>{{100, 1001, 0}})},
      {"another digest", ranges_record::format(size, *Digest::from_hex(digest_of("x")), three)},
      {"another format", checked("tervane-ranges 2" + head().substr(16) + "range 0 1000 0\n")},
      // Whole and of this file, but not ranges that can be trusted.
      {"no range", checked(head())},
      {"a gap", checked(head() + "range 100 400 0\nrange 500 1000 0\n")},
      {"an overlap", checked(head() + "range 100 500 0\nrange 400 1000 0\n")},
      {"short of the end", checked(head() + "range 100 900 0\n")},
      {"past the end", checked(head() + "range 100 1001 0\n")},
      {"an empty range", checked(head() + "range 100 100 0\nrange 100 1000 0\n")},
      {"more written than the range holds", checked(head() + "range 100 1000 901\n")},
      {"too many ranges",
       [] {
         std::string body = head();
         for (uint64_t first = 0; first < 650; first += 10) body += fmt::format("range {} {} 0\n", first, first + 10);
         return checked(body + "range 650 1000 0\n");
       }()},
      {"a value too large", checked(head() + "range 100 18446744073709551616 0\n")},
      {"a signed value", checked(head() + "range +100 1000 0\n")},
      {"two spaces", checked(head() + "range 100  1000 0\n")},
      {"a fourth value", checked(head() + "range 100 1000 0 0\n")},
      {"two values", checked(head() + "range 100 1000\n")},
      {"another line", checked(head() + "ranges 100 1000 0\n")},
      {"a carriage return", checked(head() + "range 100 1000 0\r\n")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ranges_record::parse(c.text, size, digest), std::nullopt) << c.what;
  }
  // The largest record there may be is still taken.
  std::string most = head();
  for (uint64_t first = 0; first < 630; first += 10) most += fmt::format("range {} {} 0\n", first, first + 10);
  EXPECT_THAT(ranges_record::parse(checked(most + "range 630 1000 0\n"), size, digest),
              ::testing::Optional(::testing::SizeIs(ranges_record::max_ranges)));
}

TEST(RangesRecord, LoadReadsTheRecordBesideAPartFile) {
  TempDir staging;
  const fs::path part = staging / (sha + ".1.part");
  const fs::path record = staging::ranges_record_path(part);
  EXPECT_EQ(record.filename().string(), sha + ".1.ranges");
  EXPECT_EQ(ranges_record::load(record, size, digest), std::nullopt) << "no record";
  write_file(record, ranges_record::format(size, digest, three));
  EXPECT_EQ(ranges_record::load(record, size, digest), three);

  // Forgetting the ranges deletes the part file (no prefix) and its record.
  write_file(part, "regions");
  write_file(record, "any record");
  ASSERT_TRUE(forget_ranges(part));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(record));
  // Without a record, a part file is a prefix and stays.
  write_file(part, "a prefix");
  ASSERT_TRUE(forget_ranges(part));
  EXPECT_TRUE(fs::exists(part));
}

}  // namespace
}  // namespace tervane
