#include "core/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/log_capture.hpp"

namespace tervane::log {
namespace {

TEST(LogFilter, DefaultCoversOwnTargetsAtInfoAndNothingElse) {
  const Filter f = *parse_filter(default_filter);
  EXPECT_EQ(f.level_for("launcher"), Level::info);
  EXPECT_EQ(f.level_for("launcher::patch"), Level::info);
  EXPECT_EQ(f.level_for("launcherx"), Level::off);  // prefix on module boundaries only
  EXPECT_EQ(f.level_for("hyper::client"), Level::off);
}

TEST(LogFilter, MostSpecificDirectiveWins) {
  const Filter f = *parse_filter("warn, launcher=info ,launcher::patch=debug");
  EXPECT_EQ(f.level_for("launcher::patch"), Level::debug);
  EXPECT_EQ(f.level_for("launcher::config"), Level::info);
  EXPECT_EQ(f.level_for("other"), Level::warn);
  EXPECT_EQ(parse_filter("launcher::relocate")->level_for("launcher::relocate"), Level::trace);
  EXPECT_EQ(parse_filter("DEBUG")->level_for("launcher::app"), Level::debug);
}

TEST(LogFilter, RejectsMalformedText) {
  for (const char* text : {"", " , ", "launcher=loud", "=info", "launcher=info=debug", "a b=info"}) {
    EXPECT_FALSE(parse_filter(text)) << text;
  }
}

TEST(LogFilter, EnvironmentOverridesOnlyWhenValid) {
  setenv("SPDLOG_LEVEL", "launcher=debug", 1);
  EXPECT_EQ(filter_from_environment().level_for("launcher::relocate"), Level::debug);
  setenv("SPDLOG_LEVEL", "launcher=chatty", 1);
  EXPECT_EQ(filter_from_environment().level_for("launcher::relocate"), Level::info);
  unsetenv("SPDLOG_LEVEL");
  EXPECT_EQ(filter_from_environment().level_for("launcher::relocate"), Level::info);
}

TEST(Log, FilterDecidesWhatIsWritten) {
  test::LogCapture capture;
  set_filter(*parse_filter(default_filter));
  debug(Target::relocate, "left original launcher at /tmp/x: busy");
  info(Target::patch, "patch complete");
  warn(Target::config, "config is malformed");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO launcher::patch: patch complete",
                                                       "WARN launcher::config: config is malformed"}));
  set_filter(*parse_filter("launcher::relocate=debug,launcher=error"));
  capture.clear();
  debug(Target::relocate, "shown");
  warn(Target::patch, "hidden");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"DEBUG launcher::relocate: shown"}));
  set_filter(*parse_filter(default_filter));
}

}  // namespace
}  // namespace tervane::log
