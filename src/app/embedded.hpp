// Files compiled into the program at build time (cmake/Embed.cmake).
#pragma once

#include <span>

namespace tervane::embedded {

std::span<const unsigned char> font_proportional();  // DejaVu Sans
std::span<const unsigned char> font_monospace();     // DejaVu Sans Mono
std::span<const unsigned char> icon_png();
std::span<const unsigned char> logo_png();
std::span<const unsigned char> launcher_bg_png();
std::span<const unsigned char> logo_2x_png();         // 2000 x 572
std::span<const unsigned char> launcher_bg_2x_png();  // 1800 x 1040

}  // namespace tervane::embedded
