// How a failed start through the shell reaches the player. Neither the
// refusal of the permission prompt nor the shell's own not-found report can be
// produced on a test machine (without a desktop, the shell fails to show its
// error box and reports that instead), so the mapping from the shell's error
// codes is checked as a table.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/win32.hpp"

namespace tervane::platform {
namespace {

using ::testing::HasSubstr;

TEST(StartFailure, EachShellErrorCodeHasItsOutcome) {
  struct Case {
    unsigned long code;
    std::optional<StartOutcome> outcome;  // nullopt: the OS error for the code
  };
  const Case cases[] = {
      {ERROR_CANCELLED, StartOutcome::Declined},  // 1223: the user said no to the prompt
      {ERROR_FILE_NOT_FOUND, StartOutcome::NotFound},
      {ERROR_PATH_NOT_FOUND, StartOutcome::NotFound},
      {ERROR_ACCESS_DENIED, std::nullopt},
      {ERROR_BAD_EXE_FORMAT, std::nullopt},
      {ERROR_NO_ASSOCIATION, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto outcome = win32::start_failure(c.code);
    if (c.outcome) {
      ASSERT_TRUE(outcome) << outcome.error().chain();
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().os_code(), static_cast<int>(c.code));
      EXPECT_THAT(outcome.error().chain(), HasSubstr("(os error " + std::to_string(c.code) + ")"));
    }
  }
}

}  // namespace
}  // namespace tervane::platform
