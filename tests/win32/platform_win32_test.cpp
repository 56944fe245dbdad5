// The Win32 platform layer against the real Windows file system and shell
// services (under Wine on the build machines): known folders, paths with
// letters outside ASCII, canonical forms, atomic replacement while another
// program holds the file, and the lock file between two handles.
#include <windows.h>
#include <restartmanager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/win32.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tervane::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

TEST(KnownFolders, AreAbsoluteAndDistinct) {
  const auto roaming = roaming_app_data();
  const auto local = local_app_data();
  const auto home = home_dir();
  ASSERT_TRUE(roaming && local && home);
  for (const fs::path& p : {*roaming, *local, *home}) {
    EXPECT_TRUE(p.is_absolute()) << display(p);
    EXPECT_TRUE(fs::is_directory(p)) << display(p);
  }
  EXPECT_NE(*roaming, *local);
  // Both application-data folders live in the profile.
  EXPECT_TRUE(display(*roaming).starts_with(display(*home))) << display(*roaming);
}

TEST(Paths, CurrentExeIsThisProgram) {
  auto exe = current_exe();
  ASSERT_TRUE(exe) << exe.error().chain();
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_EQ(exe->filename(), fs::path(L"platform_win32_test.exe"));
}

TEST(Paths, Utf8AndUtf16MeetOnlyAtTheBoundary) {
  // Latin, Cyrillic, CJK and a character outside the basic plane.
  const std::string name = "Spi\xC3\xA9le \xD0\x98\xD0\xB3\xD1\x80\xD0\xB0 \xE6\xB8\xB8\xE6\x88\xB2 \xF0\x9F\x8E\xAE";
  EXPECT_EQ(win32::narrow(win32::widen(name)), name);
  EXPECT_EQ(win32::widen(name).size(), 17u);

  TempDir tmp;
  const fs::path folder = tmp.path() / utf8_path(name);
  fs::create_directories(folder);
  ASSERT_TRUE(write_file_atomically(folder / utf8_path(name + ".json"), "{}"));
  EXPECT_EQ(read_file(folder / utf8_path(name + ".json")), "{}");
  EXPECT_TRUE(display(folder).ends_with(name)) << display(folder);

  auto resolved = platform::canonical(folder);
  ASSERT_TRUE(resolved) << resolved.error().chain();
  EXPECT_TRUE(display(*resolved).ends_with(name)) << display(*resolved);
}

TEST(Paths, TextAndPathsConvertAsUtf8WhateverTheCodePage) {
  const std::string name = "Spiel-Ordner \xC3\xA4 \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE";
  EXPECT_EQ(path_from_utf8(name), fs::path(std::u8string(name.begin(), name.end())));
  EXPECT_EQ(utf8_of(path_from_utf8(name)), name);
  EXPECT_EQ(utf8_of(fs::path(L"a\\b")), "a\\b");
  // UTF-16 with an unpaired surrogate has no UTF-8 form; a pair has one.
  EXPECT_EQ(utf8_of(fs::path(std::wstring{L'x', wchar_t(0xD83C)})), std::nullopt);
  EXPECT_EQ(utf8_of(fs::path(std::wstring{wchar_t(0xDFAE), L'x'})), std::nullopt);
  EXPECT_EQ(utf8_of(fs::path(std::wstring{wchar_t(0xD83C), wchar_t(0xDFAE)})), "\xF0\x9F\x8E\xAE");
  // Text that is not UTF-8 still makes a path, never an exception.
  EXPECT_EQ(path_from_utf8("caf\xE9").native(), std::wstring(L"caf\xFFFD"));
}

TEST(Paths, CanonicalGivesTheStoredCaseAndNoVerbatimPrefix) {
  TempDir tmp;
  fs::create_directories(tmp / "Game Folder" / "System");
  auto a = platform::canonical(tmp / "Game Folder" / "System");
  auto b = platform::canonical(tmp / "GAME FOLDER" / "." / "system");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(display(*a).starts_with("\\\\?\\")) << display(*a);
  EXPECT_TRUE(display(*a).ends_with("Game Folder\\System")) << display(*a);

  auto missing = platform::canonical(tmp / "not-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().root_cause().os_code(), ERROR_FILE_NOT_FOUND) << missing.error().chain();
  EXPECT_THAT(missing.error().chain(), HasSubstr("(os error 2)"));
}

TEST(Paths, LongPathsWork) {
  TempDir tmp;
  fs::path deep = tmp.path();
  for (int i = 0; i < 12; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  ASSERT_GT(deep.native().size(), 300u);
  auto created = create_folders(deep);
  ASSERT_TRUE(created) << created.error().chain();
  ASSERT_TRUE(create_folders(deep)) << "a folder already there is success";
  ASSERT_TRUE(write_file_atomically(deep / "launcher.json", "long"));
  EXPECT_TRUE(platform::is_regular_file(deep / "launcher.json"));
  auto resolved = platform::canonical(deep / "launcher.json");
  ASSERT_TRUE(resolved) << resolved.error().chain();
  ASSERT_TRUE(replace_file(deep / "launcher.json", deep / "moved.json"));
  EXPECT_TRUE(platform::is_regular_file(deep / "moved.json"));
  ASSERT_TRUE(remove_entry(deep / "moved.json"));
  EXPECT_FALSE(platform::is_regular_file(deep / "moved.json"));

  // Listing and removing a tree reach as far (std::filesystem sees nothing
  // past the classic limit).
  ASSERT_TRUE(write_file_atomically(deep / "stale.part", "stale"));
  auto listed = list_folder(deep);
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), deep / "stale.part");
  const fs::path top = tmp / std::string(40, 'a');
  auto removed = remove_tree(top);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(inspect(top).value().kind, Entry::Kind::missing);
}

TEST(Folders, CreateFoldersMakesTheParentsAndRefusesAFileInTheWay) {
  TempDir tmp;
  ASSERT_TRUE(create_folders(tmp / "a" / "b" / "c"));
  EXPECT_EQ(inspect(tmp / "a" / "b" / "c")->kind, Entry::Kind::folder);
  ASSERT_TRUE(create_folders(tmp / "a" / "b" / "c" / "")) << "a trailing separator";
  write_file(tmp / "file", "x");
  auto in_the_way = create_folders(tmp / "file");
  ASSERT_FALSE(in_the_way);
  EXPECT_NE(in_the_way.error().root_cause().os_code(), 0) << in_the_way.error().chain();
  EXPECT_FALSE(create_folders(tmp / "file" / "below"));
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

TEST(Replacing, AReadOnlyTargetIsReplacedWithoutWaiting) {
  TempDir tmp;
  write_file(tmp / "new", "new");
  write_file(tmp / "target", "old");
  const fs::path target = tmp / "target";
  ASSERT_NE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  int retries = 0;
  auto replaced = replace_file(tmp / "new", target, [&](int, const Error&) {
    ++retries;
    return false;
  });
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp / "new"));

  // When the rename fails for another reason, the attribute is put back.
  fs::create_directories(tmp / "folder");
  write_file(tmp / "kept", "kept");
  const fs::path kept = tmp / "kept";
  ASSERT_NE(::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_FALSE(replace_file(tmp / "missing", kept, [](int, const Error&) { return false; }));
  EXPECT_NE(::GetFileAttributesW(kept.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The other process of the in-use test: opens the file named in the
// environment as a game opens its data (others may read it, nothing more),
// says so, and keeps it open until it is ended.
constexpr const char* k_holder_variable = "TERVANE_HOLD_FILE";

TEST(HolderProbe, HoldsTheFileOpen) {
  const char* name = std::getenv(k_holder_variable);
  if (name == nullptr || *name == '\0') GTEST_SKIP() << "runs only when started by the in-use test";
  const fs::path file = utf8_path(name);
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::ofstream(fs::path(file.native() + L".held")) << "held";
  std::this_thread::sleep_for(std::chrono::minutes(2));
  ::CloseHandle(h);
}

TEST(Replacing, AFileARunningProgramHoldsFailsAtOnce) {
  TempDir tmp;
  const fs::path target = tmp / "engine.dll";
  write_file(target, "old");
  write_file(tmp / "new", "new");
  auto self = current_exe();
  ASSERT_TRUE(self) << self.error().chain();
  test::Process holder(*self, {display(*self), "--gtest_filter=HolderProbe.*"}, {{k_holder_variable, display(target)}});
  for (int i = 0; i < 600 && !fs::exists(tmp / "engine.dll.held"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(tmp / "engine.dll.held")) << "the holder did not start";
  if (win32::holders_of(target).empty()) {
    // Wine's Restart Manager is a stub that never names a process; there a
    // held file can only be waited for, as for a scanner.
    GTEST_SKIP() << "the system's Restart Manager names no process that has the file open";
  }

  int retries = 0;
  auto replaced = replace_file(tmp / "new", target, [&](int, const Error&) {
    ++retries;
    return retries < 50;
  });
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().message(), ::testing::StartsWith("the file is in use by "));
  EXPECT_THAT(replaced.error().message(), ::testing::EndsWith(") \u2014 close it and try again"));
  EXPECT_EQ(retries, 0) << "waited for a program that keeps the file open";
  EXPECT_EQ(read_file(target), "old");
}

// Who holds a file, as the Restart Manager reports it: a program with a
// window or console, or a critical one (an elevated game, seen from a
// launcher that is not), keeps it while it runs; the message names each.
TEST(Holders, ProgramsAndElevatedOnesHoldOnAndAreNamed) {
  struct Kind {
    int type;
    bool holds;
  };
  for (const Kind k :
       {Kind{RmUnknownApp, false}, Kind{RmMainWindow, true}, Kind{RmOtherWindow, true}, Kind{RmService, false},
        Kind{RmExplorer, false}, Kind{RmConsole, true}, Kind{RmCritical, true}}) {
    EXPECT_EQ(win32::holds_while_running(k.type), k.holds) << k.type;
  }
  EXPECT_EQ(win32::in_use_error({{"Drellik", 4242, true}}).chain(),
            "the file is in use by Drellik (process 4242) \u2014 close it and try again");
  EXPECT_EQ(win32::in_use_error({{"Notepad", 7, true}, {"", 9, true}}).chain(),
            "the file is in use by Notepad (process 7), process 9 \u2014 close them and try again");
}

TEST(SyncTogether, FlushesABatchOnSeveralThreads) {
  TempDir tmp;
  std::vector<File> files;
  for (int i = 0; i < 24; ++i) {
    auto file = File::create(tmp / fmt::format("f{}", i));
    ASSERT_TRUE(file) << file.error().chain();
    ASSERT_TRUE(file->write(std::as_bytes(std::span(std::string_view("data")))));
    files.push_back(std::move(*file));
  }
  std::vector<File*> batch;
  for (File& file : files) batch.push_back(&file);
  auto synced = sync_together(batch);
  ASSERT_TRUE(synced) << synced.error().chain();
  // A closed file in the batch is an error, not a crash or a silent pass.
  ASSERT_TRUE(files[7].close());
  EXPECT_FALSE(sync_together(batch));
}

TEST(Messages, InsertsAreDroppedAndTheTextTidied) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"%1 is not a valid Win32 application.", "is not a valid Win32 application."},
      {"The file %1 could not be found.", "The file could not be found."},
      {"Drive %1!c!: is locked (%2).", "Drive: is locked."},
      {"100%% done%n", "100% done"},
      {"Nothing to fill", "Nothing to fill"},
      {"Ends here%0 and not here", "Ends here"},
  };
  for (const Case& c : cases) EXPECT_EQ(win32::without_inserts(c.text), c.expected) << c.text;
  // The system's own texts: no placeholder survives.
  for (unsigned long code : {193ul, 2ul, 5ul, 32ul, 1223ul}) {
    const std::string text = win32::error(code).message();
    EXPECT_EQ(text.find('%'), std::string::npos) << code << ": " << text;
  }
}

TEST(WriteFileAtomically, WaitsForAProgramThatHoldsTheFileBriefly) {
  // A virus scanner or an indexer opens a file without sharing delete access
  // for a moment; the replacement must not fail because of it.
  TempDir tmp;
  const fs::path file = tmp / "launcher.json";
  ASSERT_TRUE(write_file_atomically(file, "old"));
  HANDLE scanner = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  std::thread release([scanner] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::CloseHandle(scanner);
  });
  auto written = write_file_atomically(file, "new");
  release.join();
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST(WriteFileAtomically, GivesUpWithTheOsErrorAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path file = tmp / "launcher.json";
  fs::create_directories(file);  // a folder where the file should go
  auto written = write_file_atomically(file, "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().root_cause().os_code(), 0) << written.error().chain();
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  auto no_folder = write_file_atomically(tmp / "missing" / "launcher.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().root_cause().os_code(), ERROR_PATH_NOT_FOUND) << no_folder.error().chain();
}

TEST(LockFile, TheWholeFileIsLockedPerHandle) {
  TempDir tmp;
  const fs::path path = tmp / "launcher.lock";
  auto first = LockFile::open(path);
  ASSERT_TRUE(first) << first.error().chain();
  auto locked = first->try_lock_exclusive();
  ASSERT_TRUE(locked && *locked == LockFile::TryLock::Locked);

  {
    // Another handle of the same file, even in this process, is refused.
    auto second = LockFile::open(path);
    ASSERT_TRUE(second) << "the file is shared for writing: " << second.error().chain();
    auto again = second->try_lock_exclusive();
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(*again, LockFile::TryLock::HeldElsewhere);
  }
  // Readers, and deleting the name, are allowed while the lock is held.
  HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  ::CloseHandle(reader);

  *first = LockFile();  // closing releases the lock
  auto third = LockFile::open(path);
  ASSERT_TRUE(third);
  auto after = third->try_lock_exclusive();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, LockFile::TryLock::Locked);
  EXPECT_EQ(fs::file_size(path), 0u) << "the lock file stays empty";
}

TEST(Files, AppendsOnlyToPlainFilesAndCreateReplacesWhatIsThere) {
  TempDir tmp;
  const fs::path folder = tmp.path() / utf8_path("caf\xC3\xA9");
  fs::create_directories(folder);
  write_file(folder / "outside", "outside");
  write_file(folder / "part", "abc");
  fs::create_hard_link(folder / "outside", folder / "linked");

  EXPECT_EQ(inspect(folder / "part")->kind, Entry::Kind::plain_file);
  EXPECT_EQ(inspect(folder / "part")->size, 3u);
  EXPECT_EQ(inspect(folder / "linked")->kind, Entry::Kind::other);
  EXPECT_EQ(inspect(folder)->kind, Entry::Kind::folder);
  EXPECT_EQ(inspect(folder / "missing")->kind, Entry::Kind::missing);

  // Appends land at the end whatever the read position.
  auto part = File::open_append(folder / "part");
  ASSERT_TRUE(part) << part.error().chain();
  ASSERT_TRUE(part->seek(1));
  ASSERT_TRUE(part->write(std::as_bytes(std::span(std::string_view("def")))));
  ASSERT_TRUE(part->sync());
  EXPECT_EQ(*part->size(), 6u);
  ASSERT_TRUE(part->close());
  EXPECT_EQ(read_file(folder / "part"), "abcdef");

  // A file with a second name is never appended to, and creating one in its
  // place leaves the other name's content alone.
  auto linked = File::open_append(folder / "linked");
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().chain(), HasSubstr("is not a plain file"));
  auto created = File::create(folder / "linked");
  ASSERT_TRUE(created) << created.error().chain();
  ASSERT_TRUE(created->write(std::as_bytes(std::span(std::string_view("new")))));
  ASSERT_TRUE(created->close());
  EXPECT_EQ(read_file(folder / "linked"), "new");
  EXPECT_EQ(read_file(folder / "outside"), "outside");

  EXPECT_FALSE(File::open_read(folder)) << "a folder opened as a file";
  EXPECT_FALSE(File::open_append(folder / "missing"));

  ASSERT_TRUE(remove_entry(folder / "linked"));
  ASSERT_TRUE(remove_entry(folder / "linked")) << "nothing there is success";
  ASSERT_TRUE(copy_file_atomically(folder / "part", folder / "copy"));
  EXPECT_EQ(read_file(folder / "copy"), "abcdef");
  ASSERT_TRUE(replace_file(folder / "copy", folder / "outside"));
  EXPECT_EQ(read_file(folder / "outside"), "abcdef");
  EXPECT_FALSE(fs::exists(folder / "copy"));
}

TEST(FolderLock, OneHolderAtATimeAndTheFolderStaysUsable) {
  TempDir tmp;
  const fs::path folder = tmp.path() / utf8_path("caf\xC3\xA9");
  fs::create_directories(folder);
  auto first = FolderLock::try_lock(folder);
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->has_value());
  {
    auto second = FolderLock::try_lock(folder);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_FALSE(second->has_value()) << "a second holder got the lock";
    // The same folder by another spelling is the same lock.
    auto other_case = FolderLock::try_lock(tmp.path() / utf8_path("CAF\xC3\x89"));
    ASSERT_TRUE(other_case) << other_case.error().chain();
    EXPECT_FALSE(other_case->has_value()) << "a second holder got the lock through another letter case";
  }
  // Files inside can be made, listed and removed meanwhile.
  write_file(folder / "a.txt", "a");
  EXPECT_EQ(read_file(folder / "a.txt"), "a");
  EXPECT_TRUE(fs::remove(folder / "a.txt"));
  EXPECT_FALSE(FolderLock::try_lock(tmp / "missing"));

  *first = std::nullopt;  // released with the handle
  auto again = FolderLock::try_lock(folder);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(again->has_value());
}

// The other process of the start test: this program started again by the
// shell, with only this probe selected; it writes its working folder and its
// arguments to the file named in the environment.
constexpr const char* k_start_probe_variable = "TERVANE_START_PROBE";

TEST(StartProbe, WritesWhereItRunsAndWhatItGot) {
  const char* out = std::getenv(k_start_probe_variable);
  if (out == nullptr || *out == '\0') GTEST_SKIP() << "runs only when started by the start test";
  const std::string target(out);
  std::ofstream file(fs::path(std::u8string(target.begin(), target.end())), std::ios::binary);
  file << display(fs::current_path()) << "\n";
  for (const std::string& arg : ::testing::internal::GetArgvs()) file << arg << "\n";
}

TEST(StartDetached, TheShellStartsTheProgramInItsFolderWithTheArgument) {
  TempDir tmp;
  const fs::path folder = tmp.path() / utf8_path("syst\xC3\xA8me");
  fs::create_directories(folder);
  const fs::path report = tmp / "report.txt";
  auto self = current_exe();
  ASSERT_TRUE(self) << self.error().chain();
  ASSERT_EQ(::_putenv_s(k_start_probe_variable, display(report).c_str()), 0);
  const std::string argument = "--gtest_filter=StartProbe.*";
  auto started = start_detached(*self, argument, folder);
  ::_putenv_s(k_start_probe_variable, "");
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(*started, StartOutcome::Started);

  // The probe writes its report and ends on its own.
  std::string text;
  for (int i = 0; i < 600 && text.find('\n', text.find('\n') + 1) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(report)) text = read_file(report);
  }
  const auto first_line = text.substr(0, text.find('\n'));
  EXPECT_TRUE(fs::equivalent(utf8_path(first_line), folder)) << text;
  EXPECT_THAT(text, HasSubstr("\n" + argument + "\n"));

  // Nothing there: the shell says so itself, with no error box of its own
  // in between (which, without a desktop, would fail in its place).
  auto missing = start_detached(tmp / "missing.exe", "IP=192.0.2.10", tmp.path());
  ASSERT_TRUE(missing) << missing.error().chain();
  EXPECT_EQ(*missing, StartOutcome::NotFound);
}

}  // namespace
}  // namespace tervane::platform
