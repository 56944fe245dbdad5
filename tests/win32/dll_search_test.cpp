// Where the shipped executables take their DLLs from: linked with the same
// load configuration (src/platform/load_config_win32.cpp and the step after
// the link), this program must carry DependentLoadFlags =
// LOAD_LIBRARY_SEARCH_SYSTEM32 in its own image, and a DLL beside it (a
// planted one, built with the tests) must not be loaded by its name, only by
// its full path. Wine ignores DependentLoadFlags, so the imported DLLs' search
// itself cannot be shown here; the default DLL folders it does honour.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path own_folder() {
  std::vector<wchar_t> name(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  return fs::path(std::wstring(name.data(), n)).parent_path();
}

TEST(DllSearch, TheImageSaysImportsComeFromSystem32) {
  const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  ASSERT_NE(entry.VirtualAddress, 0u) << "no load configuration in the image";
  const auto* config = reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY64*>(base + entry.VirtualAddress);
  ASSERT_GE(config->Size, offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) + sizeof(WORD));
  // Reserved1 is DependentLoadFlags in newer headers.
  EXPECT_EQ(config->Reserved1, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

TEST(DllSearch, ADllBesideTheProgramIsNotLoadedByName) {
  const fs::path planted = own_folder() / L"tervane_dll_probe.dll";
  ASSERT_TRUE(fs::exists(planted)) << "the probe DLL is built beside the test program";

  ::SetLastError(ERROR_SUCCESS);
  HMODULE by_name = ::LoadLibraryW(L"tervane_dll_probe.dll");
  const DWORD code = ::GetLastError();
  EXPECT_EQ(by_name, nullptr) << "the DLL beside the program was loaded by its name";
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  if (by_name != nullptr) ::FreeLibrary(by_name);

  // The DLL itself is fine: by its full path it loads.
  HMODULE by_path = ::LoadLibraryExW(planted.c_str(), nullptr, 0);
  ASSERT_NE(by_path, nullptr) << ::GetLastError();
  using Probe = int (*)();
  const auto probe = reinterpret_cast<Probe>(reinterpret_cast<void*>(::GetProcAddress(by_path, "tervane_dll_probe")));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(), 42);
  ::FreeLibrary(by_path);

  // A DLL of System32 still loads by its name.
  HMODULE system = ::LoadLibraryW(L"shcore.dll");
  EXPECT_NE(system, nullptr) << ::GetLastError();
  if (system != nullptr) ::FreeLibrary(system);
}

}  // namespace
