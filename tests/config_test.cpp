/*
 * Checks the launcher's settings from text to disk, and the search for the game's executable. The
 * parser and serializer are tested on strings first, with exact messages and exact bytes; the file
 * tests then go through save_to and load_from, where a failed load gives defaults and a failed
 * save returns an error. The last group builds small folder trees and checks how find_child_ci,
 * locate_game_exe and reconcile_install_dir choose among them. Tests that depend on the
 * environment set their variables for a scope, since config_dir() and the defaults are derived
 * from them.
 */
#include "core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using test::EnvChanges;
using test::LogCapture;
using test::read_file;
using test::ScopedEnvs;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A path from UTF-8 text (a narrow string is in the ANSI code page on Windows).
fs::path u8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A file name that is not valid Unicode: stray bytes on Linux, an unpaired
// surrogate on Windows.
fs::path not_unicode_name() {
#ifdef _WIN32
  // 0xD800 is the first half of a surrogate pair, and no second half follows it.
  return fs::path(std::wstring{L'n', static_cast<wchar_t>(0xD800)});
#else
  // The bytes FF and FE occur nowhere in valid UTF-8.
  return fs::path("\xFF\xFE");
#endif
}

// Sorted, because a directory iterator returns names in no particular order.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigDir, FollowsTheConfigurationHomeAndIgnoresRelativeValues) {
#ifdef _WIN32
  GTEST_SKIP() << "the XDG variables apply on Linux; Windows uses its known folders";
#endif
  struct Case {
    // nullopt stands for a variable that is not set, as opposed to one set to the empty string.
    // Both must lead to the folder under HOME.
    std::optional<std::string> xdg_config_home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/srv/cfg", "/srv/cfg/tervane/config"},
      {std::nullopt, "/home/player/.config/tervane/config"},
      {"", "/home/player/.config/tervane/config"},
      {"relative/cfg", "/home/player/.config/tervane/config"},  // invalid: relative
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so each case starts from its own values. XDG_DATA_HOME gets
    // a relative value as well, which must not show up in the configuration folder.
    ScopedEnvs env(
        EnvChanges{{"HOME", "/home/player"}, {"XDG_CONFIG_HOME", c.xdg_config_home}, {"XDG_DATA_HOME", "data"}});
    EXPECT_EQ(config_dir(), c.expected) << c.xdg_config_home.value_or("(unset)");
  }
  ScopedEnvs env(EnvChanges{{"HOME", "/home/player"}});
  EXPECT_EQ(LauncherConfig::defaults().install_dir, fs::path("/home/player/tervane"));
  EXPECT_EQ(LauncherConfig::defaults().game_exe, std::nullopt);
}

TEST(ParseConfig, AcceptsObjectAndPositionalForms) {
  // A text that leaves out install_dir must yield the default folder. That depends on the
  // environment of the test run, so it is asked for here instead of being written into the table.
  const LauncherConfig defaults = LauncherConfig::defaults();
  struct Case {
    const char* text;
    fs::path install_dir;
    std::optional<fs::path> game_exe;
  };
  const Case cases[] = {
      {R"({"install_dir": "/g"})", "/g", std::nullopt},
      {R"({"install_dir": "/g", "game_exe": null})", "/g", std::nullopt},
      {R"({"game_exe": "/g/system/drellik.exe", "install_dir": "/g"})", "/g", "/g/system/drellik.exe"},
      {R"({"game_exe": "/x.exe"})", defaults.install_dir, "/x.exe"},
      {"{}", defaults.install_dir, std::nullopt},
      {R"({"theme": {"deep": [1, null]}, "install_dir": "/g", "theme": 5, "zz": null})", "/g", std::nullopt},
      {R"({"install_dir": "C:\\Games\\t\u00e9rvane \"x\""})", u8("C:\\Games\\t\xC3\xA9rvane \"x\""), std::nullopt},
      {R"(["/g"])", "/g", std::nullopt},
      {R"(["/g", null])", "/g", std::nullopt},
      {R"(["/g", "/g/system/drellik.exe"])", "/g", "/g/system/drellik.exe"},
      {"[]", defaults.install_dir, std::nullopt},
      {" \r\n\t{\"install_dir\": \"/g\"}\n\n", "/g", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_TRUE(parsed) << c.text << " -> " << parsed.error().chain();
    EXPECT_EQ(parsed->install_dir, c.install_dir) << c.text;
    EXPECT_EQ(parsed->game_exe, c.game_exe) << c.text;
  }
}

TEST(ParseConfig, RejectsMalformedTextWithPosition) {
  struct Case {
    const char* text;
    const char* message;  // the whole message, or its beginning when it ends in "..."
  };
  // Columns count from 1 and point at the start of the offending value. In the first case the
  // brace is column 1, the quoted key fills 2 to 14, the colon is 15 and the space 16, so null
  // starts at 17. A duplicate is reported at its second value, not at its key. For a list that is
  // too long, the position is that of the first surplus element.
  const Case cases[] = {
      {R"({"install_dir": null})", "invalid type: null, expected a path string at line 1 column 17"},
      {R"({"install_dir": 5})", "invalid type: integer `5`, expected a path string at line 1 column 17"},
      {R"({"game_exe": true})", "invalid type: boolean `true`, expected a path string or null at line 1 column 14"},
      {R"({"game_exe": ["/x"]})", "invalid type: sequence, expected a path string or null at line 1 column 14"},
      {"{\n  \"install_dir\": \"/a\",\n  \"install_dir\": \"/b\"\n}",
       "duplicate field `install_dir` at line 3 column 18"},
      {R"({"game_exe": null, "game_exe": null})", "duplicate field `game_exe` at line 1 column 32"},
      {R"(["/a", null, "/b"])", "invalid length 3, expected at most 2 elements at line 1 column 14"},
      {R"([null])", "invalid type: null, expected a path string at line 1 column 2"},
      {R"("/g")", "invalid type: string \"/g\", expected a settings object at line 1 column 1"},
      {"42", "invalid type: integer `42`, expected a settings object at line 1 column 1"},
      {"null", "invalid type: null, expected a settings object at line 1 column 1"},
      {"", "..."},
      {"   \n", "..."},
      // The operating system would cut the path short at the NUL.
      {R"({"install_dir": "/games/a\u0000b"})",
       "invalid value: string \"/games/a\\u0000b\", expected a path without NUL characters at line 1 column 17"},
      {R"({"game_exe": "/a/system/drellik.exe\u0000.txt"})",
       "invalid value: string \"/a/system/drellik.exe\\u0000.txt\", expected a path without NUL characters at line 1 "
       "column 14"},
      {R"(["\u0000"])", "invalid value: string \"\\u0000\", expected a path without NUL characters at line 1 column 2"},
      {R"({"install_dir": "/a")", "..."},
      {R"({"install_dir": "/a"} x)", "..."},
      {R"({"install_dir": "/a"}{})", "..."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed) << c.text;
    const std::string& message = parsed.error().message();
    // Must match the whole message. The dot does not match a line break, so this also keeps every
    // message on one line, fit for a log.
    EXPECT_TRUE(std::regex_match(message, std::regex(".* at line [0-9]+ column [0-9]+"))) << message;
    const std::string expected = c.message;
    // For entries given as "..." only the form of the position is checked, so the wording of plain
    // syntax errors is free to change.
    if (!expected.ends_with("...")) {
      EXPECT_EQ(message, expected) << c.text;
    }
  }
}

TEST(ParseConfig, TheDownloadRateLimitIsAWholeNumberOfBytesPerSecond) {
  struct Case {
    const char* text;
    uint64_t limit;
  };
  // A missing key, null and 0 all give 0, which stands for no limit. The largest accepted number
  // is 2^64 - 1, and the array form has no place for a limit.
  const Case accepted[] = {
      {R"({"install_dir": "/g"})", 0},
      {R"({"download_rate_limit": 0})", 0},
      {R"({"download_rate_limit": null})", 0},
      {R"({"download_rate_limit": 1048576, "install_dir": "/g"})", 1048576},
      {R"({"download_rate_limit": 18446744073709551615})", UINT64_MAX},
      {R"(["/g", null])", 0},
  };
  for (const auto& c : accepted) {
    auto parsed = parse_config(c.text);
    ASSERT_TRUE(parsed) << c.text << " -> " << parsed.error().chain();
    EXPECT_EQ(parsed->download_rate_limit, c.limit) << c.text;
  }

  // A malformed value makes the file malformed, as for the other keys.
  struct Refused {
    const char* text;
    const char* message;
  };
  // Numbers that do not fit are an "invalid value", while other kinds of JSON values are an
  // "invalid type". 18446744073709551616 is one more than the largest limit; it must be quoted
  // digit by digit, neither wrapped to 0 nor rounded to a floating point number.
  const Refused refused[] = {
      {R"({"download_rate_limit": -1})",
       "invalid value: integer `-1`, expected a whole number of bytes per second at line 1 column 25"},
      {R"({"download_rate_limit": 1.5})",
       "invalid value: floating point `1.5`, expected a whole number of bytes per second at line 1 column 25"},
      {R"({"download_rate_limit": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected a whole number of bytes per second at line 1 "
       "column 25"},
      {R"({"download_rate_limit": "1M"})",
       "invalid type: string \"1M\", expected a whole number of bytes per second at line 1 column 25"},
      {R"({"download_rate_limit": true})",
       "invalid type: boolean `true`, expected a whole number of bytes per second at line 1 column 25"},
      {R"({"download_rate_limit": 1, "download_rate_limit": 2})",
       "duplicate field `download_rate_limit` at line 1 column 51"},
  };
  for (const auto& c : refused) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(SerializeConfig, WritesTheFixedLayoutAndReadsBack) {
  // The rate limit is left out here and keeps its default, so the text must not mention it.
  const LauncherConfig without{"/home/me/tervane", std::nullopt};
  // Compared byte for byte: two spaces of indent, an explicit null for a missing executable and no
  // line break at the end.
  EXPECT_EQ(*serialize_config(without), "{\n  \"install_dir\": \"/home/me/tervane\",\n  \"game_exe\": null\n}");

  // Covers the characters that need care: backslash, quote and tab are escaped, while the accented
  // letter is written as plain UTF-8. u8() keeps the paths the same on Windows, where a narrow
  // string would be read in the ANSI code page.
  const LauncherConfig with{u8("C:\\Users\\me\\t\xC3\xA9rvane \"q\"\t"),
                            u8("C:\\Users\\me\\t\xC3\xA9rvane \"q\"\t\\system\\drellik.exe")};
  const auto text = serialize_config(with);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"install_dir\": \"C:\\\\Users\\\\me\\\\t\xC3\xA9rvane \\\"q\\\"\\t\",\n"
            "  \"game_exe\": \"C:\\\\Users\\\\me\\\\t\xC3\xA9rvane \\\"q\\\"\\t\\\\system\\\\drellik.exe\"\n}");
  // Reading the text back shows that the escapes undo themselves, which the comparison of bytes
  // alone would not.
  auto back = parse_config(*text);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->install_dir, with.install_dir);
  EXPECT_EQ(back->game_exe, with.game_exe);

  // A rate limit is written after the folder only when there is one.
  LauncherConfig limited = without;
  limited.download_rate_limit = 2097152;
  EXPECT_EQ(
      *serialize_config(limited),
      "{\n  \"install_dir\": \"/home/me/tervane\",\n  \"game_exe\": null,\n  \"download_rate_limit\": 2097152\n}");
  auto limited_back = parse_config(*serialize_config(limited));
  ASSERT_TRUE(limited_back) << limited_back.error().chain();
  EXPECT_EQ(limited_back->download_rate_limit, 2097152u);
}

TEST(SerializeConfig, RejectsPathsThatAreNotUnicode) {
  const fs::path bad = fs::path("/games") / not_unicode_name();
  // Tries the bad name in each of the two paths, once as the last component and once in the
  // middle.
  for (const LauncherConfig& config : {LauncherConfig{bad, std::nullopt}, LauncherConfig{"/games", bad / "x"}}) {
    auto text = serialize_config(config);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain(), "path contains invalid UTF-8 characters");
  }
}

class ConfigFile : public ::testing::Test {
 protected:
  TempDir tmp;
  // Declared after `tmp`, which its initializer uses. The folder "cfg" does not exist when a test
  // starts.
  fs::path file = tmp / "cfg" / "launcher.json";
};

TEST_F(ConfigFile, UnreadableFilesGiveDefaultsSilently) {
  LogCapture log;
  const LauncherConfig defaults = LauncherConfig::defaults();
  fs::create_directories(tmp / "is-a-folder");
  // In Latin-1 the byte E9 is an accented letter, but in UTF-8 it must be followed by continuation
  // bytes, and "r" is not one. The JSON around it is well formed, so only the encoding can be the
  // reason for a refusal.
  write_file(tmp / "latin1.json", "{\"install_dir\": \"/g/t\xE9rvane\"}");
  for (const fs::path& path : {tmp / "missing.json", tmp / "is-a-folder", tmp / "latin1.json"}) {
    const LauncherConfig loaded = LauncherConfig::load_from(path);
    EXPECT_EQ(loaded.install_dir, defaults.install_dir) << path;
    EXPECT_EQ(loaded.game_exe, std::nullopt) << path;
  }
  // None of the three may log anything; a warning is kept for files that can be read as text but
  // not parsed.
  EXPECT_THAT(log.lines(), ElementsAre());
}

TEST_F(ConfigFile, MalformedFileIsLoggedAndAnsweredWithDefaults) {
  // The second member is the parser's message, or nullptr where only the frame of the log line is
  // checked. An empty file counts as malformed, unlike a missing one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"install_dir": null})", "invalid type: null, expected a path string at line 1 column 17"},
      {"{\"install_dir\": \"/a\",\n \"install_dir\": \"/b\"}", "duplicate field `install_dir` at line 2 column 17"},
      {R"({"install_dir": "/a", "game)", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, error] : cases) {
    write_file(file, text);
    // A new capture for each case, so the count of exactly one line covers this load alone.
    LogCapture log;
    const LauncherConfig loaded = LauncherConfig::load_from(file);
    EXPECT_EQ(loaded.install_dir, LauncherConfig::defaults().install_dir) << text;
    ASSERT_EQ(log.lines().size(), 1u) << text;
    const std::string line = log.lines()[0];
    const std::string prefix = "WARN launcher::config: config at " + file.string() + " is malformed (";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_TRUE(line.ends_with("); using defaults")) << line;
    if (error != nullptr) {
      // The parser's message must appear unchanged between the parentheses, so that the log tells
      // the player where to look in the file.
      EXPECT_EQ(line, prefix + error + "); using defaults");
    }
    EXPECT_EQ(read_file(file), text) << "a malformed file is left as it is";
  }
}

TEST_F(ConfigFile, SaveWritesExactBytesOverAnyOldContent) {
  // The old content is much longer than the new, so a save that overwrote it without cutting it
  // off would leave a tail of "x" behind.
  write_file(file, std::string(4096, 'x'));
  const LauncherConfig config{"/games/tervane", "/games/tervane/system/drellik.exe"};
  ASSERT_TRUE(config.save_to(file));
  EXPECT_EQ(read_file(file),
            "{\n  \"install_dir\": \"/games/tervane\",\n"
            "  \"game_exe\": \"/games/tervane/system/drellik.exe\"\n}");
  EXPECT_THAT(folder_entries(file.parent_path()), ElementsAre("launcher.json")) << "no temporary file left";

  const LauncherConfig loaded = LauncherConfig::load_from(file);
  EXPECT_EQ(loaded.install_dir, config.install_dir);
  EXPECT_EQ(loaded.game_exe, config.game_exe);
}

TEST_F(ConfigFile, SaveFailuresReturnTheError) {
  write_file(tmp / "blocker", "a file where the folder should be");
  // "blocker" is a file, so no folder can be made there and the operating system refuses. Only the
  // "(os error " part is checked, because number and text differ between systems.
  auto blocked = LauncherConfig{"/g", std::nullopt}.save_to(tmp / "blocker" / "launcher.json");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().chain(), HasSubstr("(os error "));

  auto not_unicode = LauncherConfig{fs::path("/g") / not_unicode_name(), std::nullopt}.save_to(file);
  ASSERT_FALSE(not_unicode);
  EXPECT_EQ(not_unicode.error().chain(), "path contains invalid UTF-8 characters");
  // A path that cannot be written as JSON must be refused before anything appears on disk.
  EXPECT_FALSE(fs::exists(file));
}

// A save that runs out of space halfway must leave the previous settings
// intact: the player's folder is not forgotten. The child process is limited
// to files of 16 bytes, so every write beyond that fails.
TEST_F(ConfigFile, SaveThatCannotFinishKeepsThePreviousFile) {
  const LauncherConfig old{"/games/old", std::nullopt};
  // The folder "cfg" is still missing here, so this first save also has to create it.
  ASSERT_TRUE(old.save_to(file));
  const std::string before = read_file(file);

#ifdef _WIN32
  GTEST_SKIP() << "needs fork and a file size limit (POSIX)";
#else
  // The size limit holds for a whole process and, once lowered, may not be raised again. It is
  // therefore set in a child, and the test program itself stays unlimited.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    // The settings begin with a brace, a line break, two spaces and the 13 characters of the
    // quoted first key. That is already 17 bytes, so no save can finish within 16.
    const rlimit limit{16, 16};
    // Status 3 keeps a failed setup apart from the failed save, which gives 1.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    const auto saved = LauncherConfig{"/games/new-and-longer", std::nullopt}.save_to(file);
    // _exit skips destructors and exit handlers, so the child neither touches the temporary folder
    // that the parent still needs nor prints the test output a second time.
    _exit(saved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case there would be no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the save must report the failure";
  // The old file must be the same to the byte, and the check below it makes sure that the
  // unfinished attempt leaves no other file beside it.
  EXPECT_EQ(read_file(file), before);
  EXPECT_THAT(folder_entries(file.parent_path()), ElementsAre("launcher.json"));
#endif
}

TEST(ConfigStore, SaveAndLoadUseTheConfigurationFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the XDG variables apply on Linux; Windows uses its known folders";
#endif
  TempDir tmp;
  // Stays in force to the end of the test, because save() and load() take no path and must both
  // arrive at the same folder.
  ScopedEnvs env(EnvChanges{{"XDG_CONFIG_HOME", tmp.path().string()}, {"XDG_DATA_HOME", (tmp / "data").string()}});
  const LauncherConfig config{tmp / "client", std::nullopt};
  ASSERT_TRUE(config.save());
  EXPECT_TRUE(fs::is_regular_file(tmp / "tervane" / "config" / "launcher.json"));
  EXPECT_EQ(LauncherConfig::load().install_dir, tmp / "client");
}

class GameFolder : public ::testing::Test {
 protected:
  TempDir tmp;
  // The content is just two bytes: these tests look at names and at whether something is a file,
  // and run nothing.
  void file(const fs::path& relative) { write_file(tmp.path() / relative, "MZ"); }
};

TEST_F(GameFolder, FindChildIgnoresAsciiCaseAndSkipsNonUnicodeNames) {
  fs::create_directories(tmp / "System");
#ifdef _WIN32
  // The file system ignores case itself: the name comes back as asked.
  EXPECT_EQ(find_child_ci(tmp.path(), "system"), tmp / "system");
  EXPECT_EQ(find_child_ci(tmp.path(), "SYSTEM"), tmp / "SYSTEM");
#else
  // The search has to pass over this name and still find "System" in the same folder.
  file("\xFF\xFE");
  // The result carries the spelling on disk, not the one asked for, since the path must work on a
  // file system that tells cases apart.
  EXPECT_EQ(find_child_ci(tmp.path(), "system"), tmp / "System");
  EXPECT_EQ(find_child_ci(tmp.path(), "SYSTEM"), tmp / "System");
#endif
  EXPECT_EQ(find_child_ci(tmp.path(), "System"), tmp / "System");
  EXPECT_EQ(find_child_ci(tmp.path(), "systen"), std::nullopt);
  // A folder that cannot be listed gives the same answer as one without a match.
  EXPECT_EQ(find_child_ci(tmp / "missing", "system"), std::nullopt);
}

TEST_F(GameFolder, LocatesTheExecutableInTheFolderOrOneLevelDown) {
  struct Case {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    std::optional<fs::path> expected;  // relative to the searched folder
  };
  // A client directly in the folder wins over one a level down, even when both exist. Both the
  // folder and the executable are matched without regard to case, and each must be of the right
  // kind: a folder named drellik.exe or a file named system does not count.
  const Case cases[] = {
      {{"system/drellik.exe"}, {}, "system/drellik.exe"},
      {{"SYSTEM/Drellik.EXE"}, {}, "SYSTEM/Drellik.EXE"},
      {{"Game/system/drellik.exe"}, {}, "Game/system/drellik.exe"},
      {{"Game/SyStEm/DRELLIK.exe", "Other/readme.txt"}, {}, "Game/SyStEm/DRELLIK.exe"},
      {{"system/drellik.exe", "Game/system/drellik.exe"}, {}, "system/drellik.exe"},
      {{"a/b/system/drellik.exe"}, {}, std::nullopt},                // two levels down
      {{"system/other.exe"}, {"system/drellik.exe"}, std::nullopt},  // a folder is no executable
      {{"drellik.exe", "system"}, {}, std::nullopt},                 // "system" is a file
      {{}, {}, std::nullopt},
  };
  // Each case gets its own root, so the files of one cannot be found by another.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path root = tmp / std::to_string(i);
    // Needed for the case without files or folders, whose root would otherwise not exist; a
    // missing root is tested separately below.
    fs::create_directories(root);
    for (const auto& f : cases[i].files) write_file(root / f, "MZ");
    for (const auto& d : cases[i].folders) fs::create_directories(root / d);
    const auto expected = cases[i].expected ? std::optional<fs::path>(root / *cases[i].expected) : std::nullopt;
    const auto found = locate_game_exe(root);
#ifdef _WIN32
    // Found through names spelled as asked, which the file system matches.
    ASSERT_EQ(found.has_value(), expected.has_value()) << "case " << i;
    if (found) {
      // Compares which file the two paths lead to, so a difference in spelling does not matter.
      EXPECT_TRUE(fs::equivalent(*found, *expected)) << "case " << i;
    }
#else
    EXPECT_EQ(found, expected) << "case " << i;
#endif
  }
  EXPECT_EQ(locate_game_exe(tmp / "missing"), std::nullopt);
  file("plain-file");
  EXPECT_EQ(locate_game_exe(tmp / "plain-file"), std::nullopt);
}

TEST_F(GameFolder, ReconcileAdoptsAClientAroundTheLauncher) {
  file("inside/system/drellik.exe");
  file("above/Client/system/drellik.exe");
  file("chosen/system/drellik.exe");
  fs::create_directories(tmp / "downloads");
  struct Case {
    std::optional<fs::path> executable;
    fs::path install_dir;
    std::optional<fs::path> game_exe;
  };
  // A client in the launcher's own folder beats the stored folder. When it lies one level down,
  // install_dir is still the launcher's folder, not "Client". From "downloads" the stored folder
  // stays, although "inside" lies right beside it, so the parent of the launcher's folder is not
  // searched. No launcher file is created: only the path counts.
  const Case cases[] = {
      {tmp / "inside" / "launcher", tmp / "inside", tmp / "inside/system/drellik.exe"},
      {tmp / "above" / "launcher", tmp / "above", tmp / "above/Client/system/drellik.exe"},
      {tmp / "downloads" / "launcher", tmp / "chosen", tmp / "chosen/system/drellik.exe"},
      {std::nullopt, tmp / "chosen", tmp / "chosen/system/drellik.exe"},
  };
  for (const auto& c : cases) {
    // Every case starts with an outdated executable, which must be replaced even where the folder
    // stays the same.
    LauncherConfig config{tmp / "chosen", "/stale/drellik.exe"};
    reconcile_install_dir(config, c.executable);
    EXPECT_EQ(config.install_dir, c.install_dir) << c.executable.value_or("(none)");
    EXPECT_EQ(config.game_exe, c.game_exe) << c.executable.value_or("(none)");
  }

  // No client anywhere: the stored executable is dropped, the folder kept.
  LauncherConfig config{tmp / "empty", "/stale/drellik.exe"};
  // Neither "downloads" nor the stored folder, which does not exist, holds a client. Keeping the
  // folder preserves the player's choice, while a path to an executable that was not found would
  // be of no use.
  reconcile_install_dir(config, tmp / "downloads" / "launcher");
  EXPECT_EQ(config.install_dir, tmp / "empty");
  EXPECT_EQ(config.game_exe, std::nullopt);
}

}  // namespace
}  // namespace tervane
