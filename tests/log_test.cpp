#include "core/log.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <stdlib.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/log_capture.hpp"

namespace tervane::log {
namespace {

TEST(LogFilter, DefaultCoversOwnTargetsAtInfoAndNothingElse) {
  const Filter f = *parse_filter(default_filter);
  EXPECT_EQ(f.level_for("launcher"), Level::info);
  EXPECT_EQ(f.level_for("launcher::patch"), Level::info);
  EXPECT_EQ(f.level_for("launcherx"), Level::off);  // prefix on module boundaries only
  EXPECT_EQ(f.level_for("thirdparty::net"), Level::off);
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

namespace tervane::log {
namespace {

#ifndef _WIN32
// Runs the real logger in a child process with its standard output captured:
// init() installs process-wide state, which the child keeps to itself.
std::string logged_by_child(const char* no_color) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    if (no_color != nullptr) {
      setenv("NO_COLOR", no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    unsetenv("SPDLOG_LEVEL");
    if (!init()) _exit(2);
    info(Target::patch, "patch complete: 3 files checked, 0 downloaded, 0 bytes");
    debug(Target::relocate, "not shown at the default filter");
    warn(Target::config, "second line");
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

#endif

TEST(LogOutput, OneLinePerEventWithTimestampLevelAndTarget) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the logger in a forked child (POSIX)";
#else
  const std::string out = logged_by_child("1");
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                       "launcher::patch: patch complete: 3 files checked, 0 downloaded, 0 bytes\n"
                       "[^\n]*Z  WARN launcher::config: second line\n"));
#endif
}

TEST(LogOutput, ColouredUnlessNoColorIsSetNonEmpty) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the logger in a forked child (POSIX)";
#else
  EXPECT_EQ(logged_by_child("1").find('\x1b'), std::string::npos);
  EXPECT_NE(logged_by_child(nullptr).find("\x1b["), std::string::npos);
  EXPECT_NE(logged_by_child("").find("\x1b["), std::string::npos);
#endif
}

}  // namespace
}  // namespace tervane::log
