/*
 * Pins down what an Error still reveals once contexts are wrapped around it, namely its text, OS
 * code, kind and HTTP status, and how a Result hands back either a value or such an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tervane {
namespace {

TEST(Error, ChainJoinsMessagesOutermostFirst) {
  const Error inner("connection reset");
  // wrap leaves the const inner error as it is and returns a new outer one, so the last text given
  // leads the chain.
  const Error e = inner.wrap("connection dropped").wrap("updating system/drellik.exe");
  EXPECT_EQ(e.message(), "updating system/drellik.exe");
  EXPECT_EQ(e.chain(), "updating system/drellik.exe: connection dropped: connection reset");
  EXPECT_EQ(e.root_cause().message(), "connection reset");
  EXPECT_EQ(Error("alone").chain(), "alone");
}

TEST(Error, OsErrorCarriesSystemTextAndCode) {
  const Error e = Error::os(std::error_code(ENOENT, std::system_category()));
  // The system's own text: Windows words code 2 its own way.
  EXPECT_EQ(e.message(), std::system_category().message(ENOENT) + " (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
  const Error wrapped = e.wrap("cannot create /x");
  // Unlike kind and HTTP status, the OS code does not show through a context; callers have to ask
  // root_cause() for it.
  EXPECT_EQ(wrapped.os_code(), 0);
  EXPECT_EQ(wrapped.root_cause().os_code(), ENOENT);
}

TEST(Error, KindAndStatusAreSeenThroughContextsAndTheOutermostMarkWins) {
  const Error plain = Error("no reason").wrap("requesting x");
  EXPECT_EQ(plain.kind(), ErrorKind::other);
  EXPECT_EQ(plain.http_status(), 0);

  const Error status = Error("HTTP status 404").with_kind(ErrorKind::bad_status, 404).wrap("a").wrap("b");
  EXPECT_EQ(status.kind(), ErrorKind::bad_status);
  EXPECT_EQ(status.http_status(), 404);
  EXPECT_EQ(status.chain(), "b: a: HTTP status 404");

  // A layer that knows better marks its context; the status goes with the mark.
  const Error outer = status.wrap("through the proxy").with_kind(ErrorKind::proxy);
  EXPECT_EQ(outer.kind(), ErrorKind::proxy);
  // The proxy mark was given no status, so this reads 0 instead of falling through to the inner
  // 404.
  EXPECT_EQ(outer.http_status(), 0);
}

TEST(Error, ResultCarriesEitherValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return fail("odd number " + std::to_string(n));
    return n / 2;
  };
  // ASSERT ends the test here on failure, before the next line dereferences a Result without a
  // value.
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd number 3");
}

}  // namespace
}  // namespace tervane
