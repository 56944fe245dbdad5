#include <fontconfig/fontconfig.h>

#include <memory>

#include "app/system_fonts.hpp"

namespace tervane::ui {

std::optional<SystemFont> system_font_for(char32_t c) {
  if (FcInit() == FcFalse) return std::nullopt;
  // The system's scalable fonts in its order of preference for ordinary
  // text; the first that has the character. (The character is not put into
  // the pattern: fontconfig would keep such a character set for the life of
  // the process.)
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), &FcPatternDestroy);
  if (!pattern) return std::nullopt;
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(
      FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result), &FcFontSetDestroy);
  if (!fonts) return std::nullopt;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcPattern* font = fonts->fonts[i];
    FcCharSet* has = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch ||
        FcCharSetHasChar(has, static_cast<FcChar32>(c)) == FcFalse) {
      continue;
    }
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) continue;
    FcBool scalable = FcFalse;
    if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch && scalable == FcFalse) continue;
    int index = 0;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    return SystemFont{std::filesystem::path(reinterpret_cast<const char*>(file)), index};
  }
  return std::nullopt;
}

}  // namespace tervane::ui
