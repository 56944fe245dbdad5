/*
 * Tests that manifests are accepted only with a valid minisign signature, from checking the bare
 * texts up to whole patch runs against a local fault server. The first tests feed fixture files,
 * or copies with single lines replaced, straight into the verifying and parsing functions. The
 * release record tests then cover the newest accepted timestamp kept in the client folder, which
 * is what makes a rollback detectable. The whole runs share one client folder and one server per
 * test, so the order of publishing, setting the clock and running decides what each run sees. The
 * last test, left out on Windows, compares fresh signatures with the minisign tool's own verdict.
 */
#include "core/patch/signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/patch/check.hpp"
#include "core/patch/staging.hpp"
#include "core/patch/worker.hpp"
#include "platform/platform.hpp"
#include "support/fault_server.hpp"
#include "support/links.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include "support/process.hpp"
#endif

// The fixtures in tests/data/signing were made with the real minisign tool by
// tests/data/signing/make-fixtures: keys A (the launcher's), B (the next key
// of a key change) and C (a stranger's), two releases of a one-file client,
// and signatures of them.
namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultServer;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const fs::path fixtures = fs::path(TERVANE_SOURCE_DIR) / "tests" / "data" / "signing";

// An empty read fails the test without stopping it, because EXPECT does not return. The caller
// goes on with the empty text, so later failures in the same test may only be consequences of the
// missing fixture.
std::string fixture(const std::string& name) {
  const std::string text = read_file(fixtures / name);
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  return text;
}

// The tests rely on the order release 1, release 2, today. The two release times must also equal
// the timestamps inside the signed fixtures, so they can change only together with those files.
constexpr uint64_t release_1_time = 1600000000;  // 2020-09-13
constexpr uint64_t release_2_time = 1700000000;  // 2023-11-14
constexpr uint64_t today = 1800000000;           // a "now" after both
// Handed to verify_signature as a label beside the texts. It need not be an address: the minisign
// tool test passes just "fresh".
constexpr std::string_view where = "https://patch.example.com/client/manifest.json.minisig";

// Loads a fixture key by its letter, so 'a' reads key-a.pub. If parsing fails the test is marked
// failed and a default key is returned, which lets the caller go on without dereferencing an
// error.
PublicKey key(char name) {
  auto parsed = parse_public_key(fixture(fmt::format("key-{}.pub", name)));
  EXPECT_TRUE(parsed) << parsed.error().chain();
  return parsed.value_or(PublicKey{});
}

// The signature file's lines, to build altered copies.
std::vector<std::string> lines(const std::string& text) {
  // A final line end closes the last line and does not open an empty one: "a\nb\n" and "a\nb" both
  // give two lines, and an empty text gives none. A carriage return stays part of its line.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Without a further line end, `end` is npos and the length wraps to a huge number, which
    // substr cuts to what is left of the text.
    out.push_back(text.substr(start, end - start));
    // Needed before the step below: npos + 1 is 0, so the loop would start again from the
    // beginning and never finish.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}
// Undoes lines() for a text that ends with a line end. A text without one gains it, so a test of a
// missing final line end has to edit the text itself.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// --- Verification, case by case -------------------------------------------

struct VerifyCase {
  std::string name;
  // The texts are functions and not strings so that the fixtures are read inside the loop, under
  // the case's SCOPED_TRACE. A missing fixture is then reported with the name of the case that
  // needs it.
  std::function<std::string()> manifest;
  std::function<std::string()> signature;
  // Letters of the fixture keys, passed on in this order. The key change cases list both orders,
  // so that a match must not depend on the position in the list.
  std::vector<char> keys;
  uint64_t now = today;
  std::string outer = {};   // the outermost message; "" when the signature is good
  std::string detail = {};  // a part of the chain that tells what is wrong
};

std::string release(int n) { return fixture(fmt::format("release-{}.json", n)); }
std::string signature(const std::string& name) { return fixture(name + ".minisig"); }

// A signature with the lines `replaced` (index -> text).
std::string altered(const std::string& name, std::map<size_t, std::string> replaced) {
  auto l = lines(signature(name));
  // Indexes count from 0, so index 2 is the file's third line. at() throws for a line the fixture
  // does not have, so a wrong index cannot pass unnoticed.
  for (auto& [index, text] : replaced) l.at(index) = text;
  return joined(l);
}

// Each case checks one signature against one manifest. A case that stops after the keys or the
// time expects success; the others give the exact outer message and usually a piece of the error
// chain.
TEST(VerifySignature, GoodSignaturesPassAndEveryFaultIsNamed) {
  const std::string mismatch = signature_mismatch_message;
  const std::string garbled = garbled_signature_message;
  const std::vector<VerifyCase> cases = {
      {"prehashed", [] { return release(2); }, [] { return signature("release-2"); }, {'a'}},
      {"legacy over the bytes", [] { return release(2); }, [] { return signature("release-2.legacy"); }, {'a'}},
      {"line ends CR LF",
       [] { return release(2); },
       [] {
         // The signature covers decoded bytes and the comment text, not the line ends. The
         // carriage returns must therefore be stripped before the trusted comment is checked, or
         // the global signature would not match.
         std::string out;
         for (const auto& line : lines(signature("release-2"))) out += line + "\r\n";
         return out;
       },
       {'a'}},
      {"without a final line end",
       [] { return release(2); },
       [] {
         std::string text = signature("release-2");
         // Drops only the last line end, so the fourth line stays complete and the text simply
         // stops after it.
         text.pop_back();
         return text;
       },
       {'a'}},
      {"an expiry still ahead", [] { return release(2); }, [] { return signature("release-2.expires-later"); }, {'a'}},
      {"the next key of a key change",
       [] { return release(2); },
       [] { return signature("release-2.key-b"); },
       {'a', 'b'}},
      {"the current key of a key change", [] { return release(2); }, [] { return signature("release-2"); }, {'b', 'a'}},

      {"manifest changed after signing (a byte added)",
       [] { return release(2) + " "; },
       [] { return signature("release-2"); },
       {'a'},
       today,
       mismatch,
       "does not verify over the manifest's bytes"},
      {"manifest changed after signing (legacy)",
       [] { return release(2) + " "; },
       [] { return signature("release-2.legacy"); },
       {'a'},
       today,
       mismatch,
       "does not verify"},
      {"another release's signature",
       [] { return release(1); },
       [] { return signature("release-2"); },
       {'a'},
       today,
       mismatch,
       "does not verify"},
      {"signed by another key",
       [] { return release(2); },
       [] { return signature("release-2.key-c"); },
       {'a'},
       today,
       mismatch,
       "the launcher trusts key 601CAFE052F586D"},
      {"another key during a key change",
       [] { return release(2); },
       [] { return signature("release-2.key-c"); },
       {'a', 'b'},
       today,
       mismatch,
       "the launcher trusts keys 601CAFE052F586D and "},
      {"the old key once it is retired",
       [] { return release(2); },
       [] { return signature("release-2"); },
       {'b'},
       today,
       mismatch,
       "was made with key 601CAFE052F586D"},
      {"an older signature with a newer trusted comment",
       [] { return release(1); },
       [] {
         return altered("release-1", {{2, lines(signature("release-2"))[2]}});
       },
       {'a'},
       today,
       mismatch,
       "trusted comment"},
      {"an older signature with a newer comment and its global signature",
       [] { return release(1); },
       [] {
         const auto newer = lines(signature("release-2"));
         return altered("release-1", {{2, newer[2]}, {3, newer[3]}});
       },
       {'a'},
       today,
       mismatch,
       "changed after signing"},
      {"a comment that drops the expiry",
       [] { return release(2); },
       [] {
         // An expired signature must not become valid again by deleting its expiry. The timestamp
         // left in place is the right one, so the refusal has to come from the global signature.
         return altered("release-2.expired", {{2, "trusted comment: timestamp:1700000000"}});
       },
       {'a'},
       today,
       mismatch,
       "changed after signing"},

      {"expired",
       [] { return release(2); },
       [] { return signature("release-2.expired"); },
       {'a'},
       today,
       "the server's release information expired on 2023-11-15 22:13:20 UTC; the server may be stale, or this "
       "computer's clock may be wrong"},
      {"a second before it expires",
       [] { return release(2); },
       [] { return signature("release-2.expired"); },
       {'a'},
       release_2_time + 86400 - 1},
      {"no timestamp in the trusted comment",
       [] { return release(2); },
       [] { return signature("release-2.no-timestamp"); },
       {'a'},
       today,
       missing_timestamp_message,
       "(\"release 2\") holds no timestamp"},

      {"empty", [] { return release(2); }, [] { return std::string(); }, {'a'}, today, garbled, "0 lines"},
      {"three lines",
       [] { return release(2); },
       [] {
         auto l = lines(signature("release-2"));
         // Removes the global signature line. The three lines left are intact, so the refusal
         // rests on their number alone.
         l.pop_back();
         return joined(l);
       },
       {'a'},
       today,
       garbled,
       "3 lines instead of 4"},
      {"text after the fourth line",
       [] { return release(2); },
       [] { return signature("release-2") + "more\n"; },
       {'a'},
       today,
       garbled,
       "after its fourth line"},
      {"no untrusted comment",
       [] { return release(2); },
       [] {
         return altered("release-2", {{0, "comment: x"}});
       },
       {'a'},
       today,
       garbled,
       "line 1"},
      {"signature not base64",
       [] { return release(2); },
       [] {
         return altered("release-2", {{1, "RUR!@#$"}});
       },
       {'a'},
       today,
       garbled,
       "line 2 is not a signature"},
      {"signature cut short",
       [] { return release(2); },
       [] {
         // A minisign signature is 2 bytes of algorithm, 8 of key id and 64 of signature: 74
         // bytes, or 100 base64 characters. Cutting at 96, a multiple of 4, leaves valid base64 of
         // 72 bytes, so the length check has to catch it and not the decoder.
         return altered("release-2", {{1, lines(signature("release-2"))[1].substr(0, 96)}});
       },
       {'a'},
       today,
       garbled,
       "line 2"},
      {"an unknown algorithm",
       [] { return release(2); },
       [] {
         std::string line = lines(signature("release-2"))[1];
         // The second base64 character carries the low two bits of 'E' and the high four bits of
         // the next byte. 'U' is 20 and 'V' is 21, so that byte goes from 0x44 to 0x54, while the
         // length and the key id stay right.
         line[1] = 'V';  // "ED" becomes "ET"
         return altered("release-2", {{1, line}});
       },
       {'a'},
       today,
       garbled,
       "algorithm \"ET\""},
      {"no trusted comment",
       [] { return release(2); },
       [] {
         // The timestamp itself is still readable here. Without the "trusted comment: " prefix the
         // line is refused for its form, before any question of what it says.
         return altered("release-2", {{2, "timestamp:1700000000"}});
       },
       {'a'},
       today,
       garbled,
       "line 3"},
      {"global signature garbled",
       [] { return release(2); },
       [] {
         return altered("release-2", {{3, "not base64"}});
       },
       {'a'},
       today,
       garbled,
       "line 4"},
      {"signed after the year 9999",
       [] { return release(2); },
       [] { return signature("release-2.year-10000"); },
       {'a'},
       today,
       garbled,
       "timestamp 253402300800 is after the year 9999"},
      {"signed at the largest timestamp",
       [] { return release(2); },
       [] { return signature("release-2.timestamp-max"); },
       {'a'},
       today,
       garbled,
       "is after the year 9999"},
  };
  // A failed ASSERT leaves the whole test, so the cases after the first one that breaks this way
  // are not run. The trace names the case that stopped it.
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PublicKey> keys;
    for (char k : c.keys) keys.push_back(key(k));
    const auto verified = verify_signature(c.manifest(), c.signature(), keys, c.now, where);
    if (c.outer.empty()) {
      ASSERT_TRUE(verified) << verified.error().chain();
      // This holds for every good case because they all use signatures of release 2. A good case
      // for release 1 would need its own expected timestamp.
      EXPECT_EQ(verified->timestamp, release_2_time);
    } else {
      ASSERT_FALSE(verified);
      // The outer message is compared whole, since it is the text shown first, while the detail
      // only has to occur somewhere in the chain. Wording in the inner messages can change around
      // that piece.
      EXPECT_EQ(verified.error().message(), c.outer);
      EXPECT_THAT(verified.error().chain(), HasSubstr(c.detail));
    }
  }
}

TEST(VerifySignature, ASignatureSaysWhenItWasMadeWithWhichKeyAndUntilWhen) {
  const std::vector<PublicKey> keys = {key('a'), key('b')};
  // Signed with the second key in the list, so the key id returned must be that of the key that
  // matched and not simply the first one trusted.
  auto plain = verify_signature(release(2), signature("release-2.key-b"), keys, today, where);
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_EQ(plain->timestamp, release_2_time);
  EXPECT_EQ(plain->key_id, key('b').id);
  EXPECT_EQ(plain->expires, std::nullopt);

  auto expiring = verify_signature(release(2), signature("release-2.expires-later"), keys, today, where);
  ASSERT_TRUE(expiring) << expiring.error().chain();
  // Later than `today`, so the signature is still good and its expiry is handed back to the
  // caller. The signature above has none, which is told apart as nullopt.
  EXPECT_EQ(expiring->expires, 4102444800u);
  EXPECT_EQ(expiring->key_id, key('a').id);
}

// --- Keys, trusted comments, dates ------------------------------------------

TEST(PublicKeys, ReadTheLineOrTheWholePubFileAndShowTheIdAsMinisignDoes) {
  const std::string pub = fixture("key-a.pub");
  const std::string line = lines(pub)[1];
  // The whole file, the bare key line, the line with stray spaces and a CR LF end, and the file
  // with CR LF ends must all give the same key, so that pasted text works as well as a file.
  for (const std::string& text : {pub, line, "  " + line + "\r\n", lines(pub)[0] + "\r\n" + line + "\r\n"}) {
    auto parsed = parse_public_key(text);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(parsed->id, key('a').id);
    EXPECT_EQ(parsed->key, key('a').key);
  }
  // The .pub file's comment names the id the way the launcher shows it.
  for (char name : {'a', 'b', 'c'}) {
    EXPECT_EQ(lines(fixture(fmt::format("key-{}.pub", name)))[0],
              "untrusted comment: minisign public key " + key_id_text(key(name).id));
  }
  EXPECT_EQ(key_id_text(key('a').id), "601CAFE052F586D");  // leading zero dropped, as minisign writes it

  // A key is 2 + 8 + 32 = 42 bytes, which is exactly 56 base64 characters. The list therefore has
  // 55 and 57 characters, a signature line in place of a key, a comment with no key after it, and
  // two keys on one line.
  for (const std::string& bad :
       {std::string(), std::string("RW"), line.substr(0, 55), line + "A", lines(signature("release-2"))[1],
        std::string("untrusted comment: x"), line + " " + line}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_public_key(bad);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().message(), HasSubstr("not a minisign public key"));
  }
  std::string other_algorithm = line;
  // The third character holds the low four bits of the second algorithm byte. Changing it leaves
  // the line at 56 valid characters, so it passes the length check and gets the message about the
  // algorithm instead.
  other_algorithm[2] = 'A';  // "Ed" becomes "E@"
  auto refused = parse_public_key(other_algorithm);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("not an Ed25519 minisign public key"));
}

TEST(PublicKeys, ACommandLineNamesTheKeyOrItsPubFile) {
  TempDir dir;
  write_file(dir / "launcher.pub", fixture("key-b.pub"));
  write_file(dir / "garbage.pub", "untrusted comment: x\nnot a key\n");
  const std::string line = lines(fixture("key-a.pub"))[1];

  auto given = public_key_argument(line);
  ASSERT_TRUE(given) << given.error().chain();
  // A key given directly comes back unchanged, ready to be parsed later like any other key text.
  EXPECT_EQ(*given, line);
  auto from_file = public_key_argument(platform::utf8_of(dir / "launcher.pub").value());
  ASSERT_TRUE(from_file) << from_file.error().chain();
  // The result is parsed and its id compared, not its text. The test thus leaves open whether the
  // key line or the file's whole content is returned.
  EXPECT_EQ(parse_public_key(*from_file)->id, key('b').id);

  auto missing = public_key_argument(platform::utf8_of(dir / "none.pub").value());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("is neither a minisign public key nor a readable .pub file"));
  auto garbage = public_key_argument(platform::utf8_of(dir / "garbage.pub").value());
  ASSERT_FALSE(garbage);
  // The file can be read but holds no key, so the reason is looked for in the whole chain and not
  // only in the outer message.
  EXPECT_THAT(garbage.error().chain(), HasSubstr("not a minisign public key"));
}

TEST(TrustedComment, TimestampAndExpiryAreReadAndAnythingElseIgnored) {
  struct Case {
    std::string comment;
    std::optional<uint64_t> timestamp;
    std::optional<uint64_t> expires;
  };
  // Fields are separated by spaces or tabs and may come in either order. A name must fill the word
  // up to its colon, so "timestamps:4" and "the-timestamp:3" do not count. Only the timestamp is
  // limited to the year 9999; an expiry may be as large as 64 bits allow.
  const std::vector<Case> good = {
      {"timestamp:1700000000\tfile:manifest.json\thashed", 1700000000, std::nullopt},
      {"timestamp:5 expires:6", 5, 6},
      {"  expires:6   timestamp:5  ", 5, 6},
      {"release 2.1: timestamps:4 the-timestamp:3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"timestamp:253402300799", 253402300799, std::nullopt},  // the last second of 9999
      {"timestamp:5 expires:18446744073709551615", 5, 18446744073709551615ull},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.comment);
    auto stamp = read_trusted_comment(c.comment);
    ASSERT_TRUE(stamp) << stamp.error().chain();
    EXPECT_EQ(stamp->timestamp, c.timestamp);
    EXPECT_EQ(stamp->expires, c.expires);
  }
  // 18446744073709551616 is one more than 64 bits hold and so is no number, while
  // 18446744073709551615 still fits and is stopped by the year limit. A field given twice is
  // refused even when both values agree, so there is never a choice between them.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"timestamp:", "timestamp \"\" is not a number"},
      {"timestamp:-1", "timestamp \"-1\" is not a number"},
      {"timestamp:+1", "is not a number"},
      {"timestamp:1e9", "is not a number"},
      {"timestamp:18446744073709551616", "is not a number"},
      {"timestamp:253402300800", "timestamp 253402300800 is after the year 9999"},
      {"timestamp:18446744073709551615", "timestamp 18446744073709551615 is after the year 9999"},
      {"expires:soon", "expires \"soon\" is not a number"},
      {"timestamp:1 timestamp:2", "gives timestamp twice"},
      {"expires:1 expires:1", "gives expires twice"},
  };
  for (const auto& [comment, message] : bad) {
    SCOPED_TRACE(comment);
    auto stamp = read_trusted_comment(comment);
    ASSERT_FALSE(stamp);
    EXPECT_THAT(stamp.error().message(), HasSubstr(message));
  }
}

TEST(TrustedComment, DatesAreShownInUtc) {
  EXPECT_EQ(format_utc(0), "1970-01-01 00:00:00 UTC");
  // Worked out: 1700000000 is 19675 whole days of 86400 seconds plus 80000 seconds, and 80000
  // seconds are 22 hours, 13 minutes and 20 seconds.
  EXPECT_EQ(format_utc(release_2_time), "2023-11-14 22:13:20 UTC");
  // 2000 is a leap year although it is divisible by 100, because it is also divisible by 400.
  EXPECT_EQ(format_utc(951782400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(format_utc(253402300799), "9999-12-31 23:59:59 UTC");
  // One second past the last date with a four-digit year. From here on the bare number is shown,
  // so any 64-bit value can be put in a message.
  EXPECT_EQ(format_utc(253402300800), "253402300800 (unix time)");
  EXPECT_EQ(format_utc(UINT64_MAX), "18446744073709551615 (unix time)");
}

// --- Rollback ---------------------------------------------------------------

TEST(ReleaseRecord, RemembersTheNewestReleaseAndRefusesOlderOnes) {
  TempDir client;
  // A client without a record is a normal state and not an error. The order check below accepts
  // any release against nullopt.
  EXPECT_EQ(accepted_release(client.path()), std::nullopt);
  fs::create_directories(client / staging_folder_name);
  ASSERT_TRUE(remember_release(client.path(), release_2_time));
  EXPECT_EQ(accepted_release(client.path()), release_2_time);
  // Only the record is left behind: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(client / staging_folder_name), fs::directory_iterator()), 1);

  SignedRelease older{release_1_time, std::nullopt, {}, std::nullopt};
  SignedRelease same{release_2_time, std::nullopt, {}, std::nullopt};
  EXPECT_TRUE(check_release_order(older, std::nullopt));
  // Equal timestamps pass, since a client must be able to run again on the release it already has.
  // Only a strictly older one is refused.
  EXPECT_TRUE(check_release_order(same, release_2_time));
  auto refused = check_release_order(older, accepted_release(client.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "the server offers an older release than this client already has: the server's release was signed on "
            "2020-09-13 12:26:40 UTC, this client's on 2023-11-14 22:13:20 UTC");
}

// A signature dated ahead of the clock is recorded as no later than a day
// after it, and the record never goes back.
TEST(ReleaseRecord, ARecordAdvancesNoFurtherThanADayPastTheClock) {
  constexpr uint64_t day = 86400;
  struct Case {
    std::string name;
    uint64_t timestamp;
    uint64_t clock;
    std::optional<uint64_t> accepted;
    // nullopt means there is nothing to write, because the record would not move forward.
    std::optional<uint64_t> recorded;
  };
  // The value to record is the smaller of the timestamp and the clock plus a day, and it counts
  // only if it is greater than the accepted one. Signed at today + 5 days with the clock at today,
  // the limit is 1800086400. If that is already accepted nothing is recorded; with the clock a day
  // later the limit, and so the record, moves to 1800172800.
  const std::vector<Case> cases = {
      {"a first release", release_2_time, today, std::nullopt, release_2_time},
      {"a newer release", release_2_time, today, release_1_time, release_2_time},
      {"the same release", release_2_time, today, release_2_time, std::nullopt},
      {"a day ahead of the clock", today + day, today, std::nullopt, today + day},
      {"a day and a second ahead", today + day + 1, today, std::nullopt, today + day},
      {"signed in 2126", 4923936000, today, release_2_time, today + day},
      {"the last second of 9999", 253402300799, today, std::nullopt, today + day},
      {"ahead, after a record already at the limit", today + 5 * day, today, today + day, std::nullopt},
      {"ahead, after a record beyond the limit", today + 5 * day, today, today + 2 * day, std::nullopt},
      {"ahead, a day later", today + 5 * day, today + day, today + day, today + 2 * day},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignedRelease release{c.timestamp, std::nullopt, {}, c.accepted, c.clock};
    EXPECT_EQ(release.record(), c.recorded);
  }
}

TEST(ReleaseRecord, ARecordThatIsNotOursCountsAsNoneAndIsReported) {
  TempDir client;
  const fs::path record = staging::release_record_path(client.path());
  test::LogCapture logs;
  // A negative time, a bare number, an object without the field and a long run of spaces. None may
  // stop the client or be taken for a timestamp, since a damaged record would otherwise block
  // every update.
  for (const std::string& text : {std::string("{\"timestamp\": -1}"), std::string("1700000000"),
                                  std::string("{\"other\": 1}"), std::string(5000, ' ')}) {
    SCOPED_TRACE(text);
    write_file(record, text);
    EXPECT_EQ(accepted_release(client.path()), std::nullopt);
  }
  // Checked once after the loop, so a single report among the texts is enough here.
  EXPECT_TRUE(logs.contains("ignoring the release record"));
  fs::remove(record);
  // A folder that is not empty, so neither a plain remove nor a rename over it would work. Reading
  // must treat it as no record, and remember_release must clear it away with its content.
  fs::create_directories(record / "inside");
  EXPECT_EQ(accepted_release(client.path()), std::nullopt);
  // A record is written over whatever took its place.
  ASSERT_TRUE(remember_release(client.path(), release_1_time));
  EXPECT_EQ(accepted_release(client.path()), release_1_time);
  // Fixes the exact bytes on disk. Clients in use hold records in this form, so a change of format
  // has to keep reading it.
  EXPECT_EQ(read_file(record), "{\"timestamp\": 1600000000}\n");
}

// --- Fetching the signature -------------------------------------------------

TEST(FetchSignature, ASignatureThatNeverEndsOrCrawlsIsCutOff) {
  // All steps use one address and change what the server does there between fetches. A fault stays
  // in force until it is cleared or replaced, so the order of these calls matters.
  FaultServer server;
  auto client = http::make_client(http::default_settings());
  ASSERT_TRUE(client) << client.error().chain();
  CancelFlag cancel;
  const std::string url = server.url("/m.json.minisig");

  server.serve("/m.json.minisig", signature("release-2"));
  auto fetched = fetch_signature(**client, url, cancel);
  ASSERT_TRUE(fetched) << fetched.error().chain();
  EXPECT_EQ(*fetched, signature("release-2"));
  // Asks caches on the way to check with the server first. An old cached signature beside a new
  // manifest would look like a manifest changed after signing.
  EXPECT_EQ(server.requests_for("/m.json.minisig").at(0).header("Cache-Control"), "no-cache");

  // The body has no end, so the size limit has to act while reading. Checking the length after the
  // download would never get that far.
  server.set_fault("/m.json.minisig", Fault::endless());
  auto endless = fetch_signature(**client, url, cancel);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().chain(), fmt::format("reading {}: the signature is larger than 16384 bytes", url));

  // One byte over the limit, this time as an ordinary response that does end.
  server.serve("/m.json.minisig", std::string(max_signature_bytes + 1, 'x'));
  server.clear_fault("/m.json.minisig");
  auto announced = fetch_signature(**client, url, cancel);
  ASSERT_FALSE(announced);
  EXPECT_THAT(announced.error().chain(), HasSubstr("larger than 16384 bytes"));

  server.serve("/m.json.minisig", signature("release-2"));
  // Data keeps arriving in small pieces, so a timeout that only watches for silence would not
  // fire. The limit on the whole fetch, lowered to 500 ms here, has to end it.
  server.set_fault("/m.json.minisig", Fault::trickle(8, 50ms));
  const auto start = std::chrono::steady_clock::now();
  auto slow = fetch_signature(**client, url, cancel, 500ms);
  ASSERT_FALSE(slow);
  // The limit is printed in whole seconds, so 500 ms appears as 0 s.
  EXPECT_EQ(slow.error().chain(), fmt::format("reading {}: the signature did not arrive within 0 s", url));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A 404 means the publisher has put no signature there and gets its own message. The 500 below
  // stays a failed request, so that a server in trouble is not reported as an unsigned release.
  server.set_fault("/m.json.minisig", Fault::status(404));
  auto missing = fetch_signature(**client, url, cancel);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().chain(), StartsWith("the manifest is not signed: bad status from " + url));
  server.set_fault("/m.json.minisig", Fault::status(500));
  auto broken = fetch_signature(**client, url, cancel);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().chain(), StartsWith("requesting " + url));
}

// --- Whole runs: refusals write nothing -------------------------------------

// Every file under a folder with its content.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder gives an empty map, as an empty one does. This lets a client folder that was
  // never made be compared before and after a run.
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    // Folders are listed too, with a marker as content, so an empty folder left behind by a
    // refused run also shows up as a difference.
    out[name] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
  }
  return out;
}

// Holds a server, a client folder and the settings for whole patch runs. A test publishes a
// release and then calls run(), as often as it needs; what one run leaves in the client folder or
// the store is what the next one finds.
class SignedRun : public ::testing::Test {
 protected:
  SignedRun() {
    for (int n : {1, 2}) {
      drellik[n] = fixture(fmt::format("release-{}/system/drellik.exe", n));
    }
  }

  // Publishes release `n` with the signature fixture `signature_name` (none:
  // no signature file).
  void publish(int n, std::optional<std::string> signature_text) {
    server.serve("/client/manifest.json", release(n));
    server.serve("/client/system/drellik.exe", drellik[n]);
    // An earlier call without a signature leaves a 404 fault on the address, which would hide the
    // new text, so it is cleared first. Without a signature the fault in turn hides any text
    // served there before.
    if (signature_text) {
      server.clear_fault("/client/manifest.json.minisig");
      server.serve("/client/manifest.json.minisig", *signature_text);
    } else {
      server.set_fault("/client/manifest.json.minisig", Fault::status(404));
    }
  }

  // Builds a new job and HTTP client for each call, so runs are connected only through the folders
  // and the server, as separate starts of the launcher would be.
  Result<PatchSummary> run(std::vector<char> keys) {
    PatchJob job;
    // The time is copied into the function, so this job's clock stands still and does not follow
    // later changes to the field.
    if (clock) job.clock = [now = *clock] { return now; };
    job.manifest_url = server.url("/client/manifest.json");
    job.client_root = client;
    job.mode = CheckMode::Full;
    job.manifest_store = store;
    for (char k : keys) job.public_keys.push_back(fixture(fmt::format("key-{}.pub", k)));
    auto http_client = http::make_client(http::default_settings());
    EXPECT_TRUE(http_client) << http_client.error().chain();
    Channel channel = make_channel();
    ProgressSink sink(std::move(channel.sender), [] {});
    return run_patch(job, **http_client, sink);
  }

  FaultServer server;
  // Must stay above `client`: members are initialized in the order of their declaration, and the
  // client path is built from this folder.
  TempDir top;
  fs::path client = top / "client";  // made by the first run that installs
  fs::path store;                    // where runs keep the manifest; empty: nowhere
  std::optional<uint64_t> clock;     // the computer's clock; none: the system clock
  // The expected content of the installed file, by release number. Comparing it after a run tells
  // which release the client really has.
  std::map<int, std::string> drellik;
};

TEST_F(SignedRun, ASignedReleaseIsInstalledAndRemembered) {
  publish(2, signature("release-2"));
  auto summary = run({'a'});
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(read_file(client / "system/drellik.exe"), drellik[2]);
  EXPECT_EQ(accepted_release(client), release_2_time);

  // The legacy form, and the same release again: nothing to record anew.
  publish(2, signature("release-2.legacy"));
  // The timestamp equals the recorded one, so the run passes the order check and the record keeps
  // its value.
  auto again = run({'a'});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(accepted_release(client), release_2_time);
}

// With no trusted keys the manifest is taken as it is. The signature address answers 404 here, so
// a run that asked for it would either fail or show up in the list of requests.
TEST_F(SignedRun, WithoutAKeyTheSignatureIsNeitherAskedForNorRecorded) {
  publish(2, std::nullopt);
  auto summary = run({});
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_EQ(read_file(client / "system/drellik.exe"), drellik[2]);
  EXPECT_TRUE(server.requests_for("/client/manifest.json.minisig").empty());
  // Nothing was signed, so there is no timestamp to remember and no reason for the folder to stay
  // after a finished run.
  EXPECT_FALSE(fs::exists(client / staging_folder_name));
}

TEST_F(SignedRun, EveryRefusalLeavesTheClientAsItWas) {
  struct Case {
    std::string name;
    int release;
    std::function<std::optional<std::string>()> signature;
    std::string outer;
  };
  const std::vector<Case> cases = {
      {"unsigned", 2, [] { return std::nullopt; }, unsigned_message},
      {"another key", 2, [] { return signature("release-2.key-c"); }, signature_mismatch_message},
      {"manifest changed after signing", 1, [] { return signature("release-2"); }, signature_mismatch_message},
      {"garbled", 2,
       [] {
         return altered("release-2", {{1, "RUR="}});
       },
       garbled_signature_message},
      {"trusted comment swapped", 1,
       [] {
         return altered("release-1", {{2, lines(signature("release-2"))[2]}});
       },
       signature_mismatch_message},
      {"expired", 2, [] { return signature("release-2.expired"); }, expired_message(release_2_time + 86400)},
      {"no timestamp", 2, [] { return signature("release-2.no-timestamp"); }, missing_timestamp_message},
      {"signed after the year 9999", 2, [] { return signature("release-2.year-10000"); }, garbled_signature_message},
      {"signed at the largest timestamp", 2, [] { return signature("release-2.timestamp-max"); },
       garbled_signature_message},
  };
  // The new client comes first because both rounds use the same folder. In the second round
  // release 1 is really installed, so the comparison also covers its file and its record.
  for (bool installed : {false, true}) {
    if (installed) {
      // A client that had release 1 (signed, recorded) before.
      publish(1, signature("release-1"));
      ASSERT_TRUE(run({'a'}));
    }
    // Taken once before all cases, not before each one, so a change made by any refusal is found
    // at that case and cannot become part of the expected state.
    const auto before = contents(client);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (installed ? " (installed client)" : " (new client)"));
      publish(c.release, c.signature());
      auto refused = run({'a'});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), c.outer) << refused.error().chain();
      EXPECT_EQ(contents(client), before);
    }
  }
}

TEST_F(SignedRun, AnOlderReleaseAfterANewerOneIsRefused) {
  publish(2, signature("release-2"));
  // Installs release 2 and records 1700000000. Release 1, signed at 1600000000, then has a
  // perfectly valid signature and is refused for its age alone.
  ASSERT_TRUE(run({'a'}));
  const auto before = contents(client);

  publish(1, signature("release-1"));
  auto refused = run({'a'});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), rollback_message);
  EXPECT_EQ(contents(client), before);
  EXPECT_EQ(read_file(client / "system/drellik.exe"), drellik[2]);
}

// A computer whose clock is behind the publisher's: the release is accepted,
// but recorded as no later than a day past the clock, so a signature from the
// future (a publisher's wrong clock, or one replayed) does not make the client
// refuse the real releases that follow.
TEST_F(SignedRun, ASignatureFromTheFutureDoesNotLockOutLaterReleases) {
  test::LogCapture logs;
  // The clock is 1591360000, so the most that can be recorded is 1591446400, although the
  // signature says 1700000000.
  clock = release_1_time - 100 * 86400;
  publish(2, signature("release-2"));
  auto future = run({'a'});
  ASSERT_TRUE(future) << future.error().chain();
  EXPECT_EQ(read_file(client / "system/drellik.exe"), drellik[2]);
  EXPECT_EQ(accepted_release(client), *clock + 86400);
  EXPECT_TRUE(
      logs.contains("the manifest's signature is dated 2023-11-14 22:13:20 UTC, more than a day after "
                    "this computer's clock"));

  // Release 1 at 1600000000 is newer than the record of 1591446400 and passes. Had the full
  // 1700000000 been recorded, this run would be refused as a rollback. The timestamp now lies
  // before the clock, so it is recorded unchanged.
  clock = release_1_time + 3600;
  publish(1, signature("release-1"));
  auto real = run({'a'});
  ASSERT_TRUE(real) << real.error().chain();
  EXPECT_EQ(read_file(client / "system/drellik.exe"), drellik[1]);
  EXPECT_EQ(accepted_release(client), release_1_time);
  // Replayed once more, it is accepted again but moves the record only to a
  // day past the clock.
  publish(2, signature("release-2"));
  ASSERT_TRUE(run({'a'}));
  // The clock stands at 1600003600, which gives 1600090000 and not release 2's own timestamp.
  EXPECT_EQ(accepted_release(client), *clock + 86400);
}

TEST_F(SignedRun, TheRecordOutlivesAFailedRun) {
  // The newer release is accepted, but its file cannot be fetched: the client
  // still refuses the older release from then on.
  publish(2, signature("release-2"));
  // The manifest and its signature still arrive, so the run fails only after the release has been
  // accepted. The record must be written before the files are fetched, or a failed download would
  // leave the older release acceptable.
  server.set_fault("/client/system/drellik.exe", Fault::status(503));
  ASSERT_FALSE(run({'a'}));
  EXPECT_EQ(accepted_release(client), release_2_time);
  // Without this the next run could fail on the 503 as well, and the rollback message would not be
  // what is being tested.
  server.clear_fault("/client/system/drellik.exe");
  publish(1, signature("release-1"));
  auto refused = run({'a'});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), rollback_message);
}

TEST_F(SignedRun, DuringAKeyChangeEitherKeyIsAccepted) {
  publish(1, signature("release-1"));
  ASSERT_TRUE(run({'a', 'b'}));
  publish(2, signature("release-2.key-b"));
  auto next = run({'a', 'b'});
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_EQ(read_file(client / "system/drellik.exe"), drellik[2]);
  publish(2, signature("release-2"));
  // Signed with key A while the keys are given in the reverse order, so a match in the second
  // place must count as well.
  auto current = run({'b', 'a'});
  ASSERT_TRUE(current) << current.error().chain();

  // Once the old key is retired, its signatures no longer count.
  auto retired = run({'b'});
  // The server still offers key A's signature of the same release, which the run before accepted.
  // Only the list of keys has changed.
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().message(), signature_mismatch_message);
}

// A key retired while the manifest stayed the same: the server answers 304,
// and the stored copy's signature, made with the retired key, is refused like
// a fresh one. The copy is then forgotten, so the next run asks afresh and
// takes the server's signature with the current key.
TEST_F(SignedRun, AStoredCopyWhoseSignatureNoLongerCountsIsRefusedAndForgotten) {
  // Set before the first run, so that run already keeps its manifest here for the next one to
  // offer to the server.
  store = top / "store";
  // Looks up the latest manifest request at the time of each call, so it has to be called after
  // the run it asks about and before the next one.
  const auto manifest_request = [&] { return server.requests_for("/client/manifest.json").back(); };
  publish(2, signature("release-2"));
  ASSERT_TRUE(run({'a'}));

  auto retired = run({'b'});
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().message(), signature_mismatch_message);
  // The header shows that the refused run really started from its stored copy. Without this check,
  // a fresh download with the old signature would pass the test just as well.
  EXPECT_NE(manifest_request().header("If-None-Match"), "");

  publish(2, signature("release-2.key-b"));
  auto current = run({'b'});
  ASSERT_TRUE(current) << current.error().chain();
  // No conditional header this time, which shows that the refused copy was dropped. Had it been
  // kept, the unchanged manifest would bring another 304 and the same refusal, run after run.
  EXPECT_EQ(manifest_request().header("If-None-Match"), "");
  EXPECT_EQ(read_file(client / "system/drellik.exe"), drellik[2]);
}

#ifndef _WIN32
// --- Against the minisign tool itself ----------------------------------------

// Signatures made now by minisign, of a manifest made now, agree with the
// tool's own verdict, also when the manifest is changed afterwards.
TEST(MinisignTool, FreshSignaturesVerifyAsTheToolSays) {
  TempDir dir;
  const fs::path manifest = dir / "manifest.json";
  write_file(manifest, R"({"version": "fresh", "files": []})");
  const std::string secret = (fixtures / "key-a.key").string();
  const std::string pub = (fixtures / "key-a.pub").string();
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // No output name is given, so minisign writes the signature beside the manifest with .minisig
    // added. That is the file read below, and the second round writes it anew.
    std::vector<std::string> args = {"-S", "-s", secret, "-m", manifest.string()};
    if (legacy) args.push_back("-l");
    auto signed_now = test::run_process("/usr/bin/minisign", args);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    ASSERT_EQ(signed_now.status, (test::ExitStatus{true, 0})) << signed_now.err;
    const std::string text = read_file(dir / "manifest.json.minisig");
    EXPECT_THAT(lines(text).at(2), StartsWith("trusted comment: timestamp:"));

    // Read after signing, so the new timestamp cannot lie ahead of it. The check against now - 600
    // below shows that the time comes from this signing and not from a fixture.
    const auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto verified = verify_signature(read_file(manifest), text, std::vector{key('a')}, now, "fresh");
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_LE(verified->timestamp, now);
    EXPECT_GT(verified->timestamp, now - 600);

    const std::string changed = read_file(manifest) + "\n";
    EXPECT_FALSE(verify_signature(changed, text, std::vector{key('a')}, now, "fresh"));
    write_file(dir / "changed.json", changed);
    // The changed manifest has a name of its own, so the signature is named with -x; otherwise
    // minisign would look for changed.json.minisig and fail for lack of a file, which would prove
    // nothing.
    auto tool = test::run_process("/usr/bin/minisign", {"-V", "-q", "-p", pub, "-m", (dir / "changed.json").string(),
                                                        "-x", (dir / "manifest.json.minisig").string()});
    EXPECT_NE(tool.status, (test::ExitStatus{true, 0}));
  }
}
#endif

}  // namespace
}  // namespace tervane
