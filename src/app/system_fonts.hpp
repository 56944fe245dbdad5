// The system's own fonts, for characters the launcher's embedded faces do not
// have (a folder name in Chinese, Japanese, Korean, Arabic, Hebrew, ...). One
// implementation per system: fontconfig on Linux (system_fonts_fontconfig.cpp),
// the Windows font folder on Windows (system_fonts_win32.cpp).
#pragma once

#include <filesystem>
#include <optional>

namespace tervane::ui {

// A face of a font file: the file and, in a collection (.ttc), the face's
// index.
struct SystemFont {
  std::filesystem::path file;
  int index = 0;
  friend bool operator==(const SystemFont&, const SystemFont&) = default;
};

// A font of the system that has the character `c`, the system's preferred
// one for it; nullopt when the system has none.
std::optional<SystemFont> system_font_for(char32_t c);

}  // namespace tervane::ui
