/*
 * Answers a lookup by reading the character maps inside the font files themselves. The font folder
 * is found first, then a fixed list of file names is tried in order, then the remaining font files
 * of the folder in directory order. The first file with a face that maps the character ends the
 * search, and its path and face index are the result. Nothing is remembered between calls, so a
 * character that no font has costs a full read of each candidate file.
 */
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "app/system_fonts.hpp"

// A private copy of Dear ImGui's TrueType reader, to look into font files'
// character maps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
#pragma GCC diagnostic pop

namespace tervane::ui {

namespace {

namespace fs = std::filesystem;

// The fonts that come with Windows for the scripts players' folders are
// usually named in, tried first: Latin and more, Chinese, Japanese, Korean,
// the Indic scripts, symbols.
constexpr std::array preferred = {
    L"segoeui.ttf", L"arial.ttf",    L"tahoma.ttf", L"msyh.ttc",     L"msyh.ttf",   L"simsun.ttc",
    L"msjh.ttc",    L"yugothm.ttc",  L"meiryo.ttc", L"msgothic.ttc", L"malgun.ttf", L"gulim.ttc",
    L"nirmala.ttf", L"seguisym.ttf", L"ebrima.ttf", L"leelawui.ttf",
};

fs::path fonts_folder() {
  PWSTR path = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &path)) && path != nullptr) folder = path;
  // The buffer belongs to the caller even when the call fails, so it is freed on both paths;
  // freeing null does nothing.
  CoTaskMemFree(path);
  if (folder.empty()) {
    wchar_t windows[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    // On success the length excludes the terminator. For a buffer that is too small it is the size
    // needed, so MAX_PATH or more means the text was not written.
    if (length > 0 && length < MAX_PATH) folder = fs::path(windows) / L"Fonts";
  }
  return folder;
}

// The index of a face of `file` that has `c`, or -1.
int face_with(const fs::path& file, char32_t c) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return -1;
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return -1;
  // Data not recognised as a font counts 0 faces. The loop then still runs once, gets offset -1
  // for index 0 and skips it.
  const int faces = std::max(stbtt_GetNumberOfFonts(data.data()), 1);
  for (int index = 0; index < faces; ++index) {
    const int offset = stbtt_GetFontOffsetForIndex(data.data(), index);
    if (offset < 0 || static_cast<size_t>(offset) >= data.size()) continue;
    stbtt_fontinfo info{};
    if (stbtt_InitFont(&info, data.data(), offset) == 0) continue;
    // Glyph 0 is the font's missing-character glyph, so it means that this face lacks `c`.
    if (stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0) return index;
  }
  return -1;
}

bool is_font_file(const fs::path& file) {
  std::wstring ext = file.extension().wstring();
  for (wchar_t& ch : ext) ch = static_cast<wchar_t>(towlower(ch));
  return ext == L".ttf" || ext == L".ttc" || ext == L".otf";
}

}  // namespace

std::optional<SystemFont> system_font_for(char32_t c) {
  const fs::path folder = fonts_folder();
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  for (const wchar_t* name : preferred) {
    const fs::path file = folder / name;
    if (!fs::is_regular_file(file, ec)) continue;
    if (const int index = face_with(file, c); index >= 0) return SystemFont{file, index};
  }
  // Then every other font in the folder.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    if (!is_font_file(file) || !it->is_regular_file(ec)) continue;
    const std::wstring name = file.filename().wstring();
    // The list was already searched above, so its files are not read again. Case is ignored
    // because the folder may spell a name differently, such as "SimSun.ttc".
    if (std::any_of(preferred.begin(), preferred.end(),
                    [&](const wchar_t* tried) { return _wcsicmp(tried, name.c_str()) == 0; })) {
      continue;
    }
    if (const int index = face_with(file, c); index >= 0) return SystemFont{file, index};
  }
  return std::nullopt;
}

}  // namespace tervane::ui
