#include "core/log.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>

#include "platform/platform.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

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

// The other process of the output tests: this program started again with
// only this test selected. init() installs process-wide state, which the
// child keeps to itself. It logs after a marker line (everything before it is
// the test framework's) and ends at once.
constexpr const char* k_child_variable = "TERVANE_LOG_CHILD";
// A folder for the run's log file, when the test wants one; the child keeps
// two files in it.
constexpr const char* k_folder_variable = "TERVANE_LOG_FOLDER";
constexpr std::string_view k_marker = "-- log --\n";

TEST(LogOutputChild, LogsThreeEvents) {
  const char* child = std::getenv(k_child_variable);
  if (child == nullptr || *child == '\0') GTEST_SKIP() << "runs only when started by the output tests";
  std::cout << k_marker << std::flush;
  Options options;
  if (const char* folder = std::getenv(k_folder_variable); folder != nullptr && *folder != '\0') {
    options.file_folder = platform::path_from_utf8(folder);
    options.kept_files = 2;
  }
  if (!init(options)) std::_Exit(2);
  info(Target::patch, "patch complete: 3 files checked, 0 downloaded, 0 bytes");
  debug(Target::relocate, "not shown at the default filter");
  warn(Target::config, "second line");
  std::fflush(stdout);
  std::_Exit(0);
}

// What the real logger writes to standard output (a pipe), with NO_COLOR set
// to `no_color` or unset. Windows ends lines with CR LF; they are read as LF.
std::string logged_by_child(const char* no_color, const std::string& folder = "") {
  auto self = platform::current_exe();
  if (!self) return "no path to this program: " + self.error().chain();
  test::EnvChanges env{{k_child_variable, "1"}, {"SPDLOG_LEVEL", std::nullopt}};
  if (!folder.empty()) env[k_folder_variable] = folder;
  env["NO_COLOR"] = no_color != nullptr ? std::optional<std::string>(no_color) : std::nullopt;
  const auto run = test::run_process(*self, {"--gtest_filter=LogOutputChild.*"}, env, std::chrono::seconds(60));
  if (run.status != test::ExitStatus{true, 0}) return "child failed: " + test::describe(run.status) + "\n" + run.err;
  std::string out = run.out;
  for (size_t cr; (cr = out.find("\r\n")) != std::string::npos;) out.erase(cr, 1);
  const size_t marker = out.find(k_marker);
  if (marker == std::string::npos) return "no marker in: " + out;
  return out.substr(marker + k_marker.size());
}

// std::regex: GoogleTest's own matcher knows only a few operators on Windows.
const std::regex k_expected_lines(
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
    "launcher::patch: patch complete: 3 files checked, 0 downloaded, 0 bytes\n"
    "[^\n]*Z  WARN launcher::config: second line\n");

TEST(LogOutput, OneLinePerEventWithTimestampLevelAndTarget) {
  const std::string out = logged_by_child("1");
  EXPECT_TRUE(std::regex_match(out, k_expected_lines)) << out;
}

TEST(LogOutput, ARunKeepsItsLinesInAFileAndTheFolderOnlyTheNewestRuns) {
  test::TempDir tmp;
  const std::filesystem::path folder = tmp / "logs" / "nested";
  const std::string folder_text = platform::display(folder);
  const auto listing = [&] {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  };
  std::vector<std::filesystem::path> first_run;
  for (int run = 0; run < 3; ++run) {
    const std::string out = logged_by_child("1", folder_text);
    EXPECT_TRUE(std::regex_match(out, k_expected_lines)) << "standard output as before: " << out;
    if (run == 0) first_run = listing();
    // Names carry the time to the millisecond, so they sort by age.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::filesystem::path> files = listing();
  ASSERT_EQ(first_run.size(), 1u);
  ASSERT_EQ(files.size(), 2u) << "the folder keeps the newest two runs";
  EXPECT_EQ(std::find(files.begin(), files.end(), first_run[0]), files.end()) << "the oldest run's file went";
  for (const auto& file : files) {
    const std::string name = platform::display(file.filename());
    EXPECT_TRUE(name.starts_with("launcher-") && name.ends_with(".log")) << name;
    std::string text = test::read_file(file);
    for (size_t cr; (cr = text.find("\r\n")) != std::string::npos;) text.erase(cr, 1);
    EXPECT_TRUE(std::regex_match(text, k_expected_lines)) << name << ":\n" << text;
  }
}

TEST(LogOutput, ColouredUnlessNoColorIsSetNonEmpty) {
  EXPECT_EQ(logged_by_child("1").find('\x1b'), std::string::npos);
  if constexpr (test::on_windows) {
    // Windows colours a console through its text attributes: a pipe or a
    // file gets the plain lines, with no escape sequence.
    for (const char* no_color : {static_cast<const char*>(nullptr), ""}) {
      const std::string out = logged_by_child(no_color);
      EXPECT_TRUE(std::regex_match(out, k_expected_lines)) << out;
    }
  } else {
    EXPECT_NE(logged_by_child(nullptr).find("\x1b["), std::string::npos);
    EXPECT_NE(logged_by_child("").find("\x1b["), std::string::npos);
  }
}

}  // namespace
}  // namespace tervane::log
