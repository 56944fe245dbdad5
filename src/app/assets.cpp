/*
 * Turns PNG bytes compiled into the program into RGBA pixel buffers, and computes one gradient
 * without a source image. The icon, logo and backdrop go through decode_or_exit, which ends the
 * process on the error decode_png merely returns. The logo is then keyed by brightness and the
 * backdrop forced opaque. No state is kept: each call decodes or computes again and hands the
 * caller its own buffer.
 */
#include "app/assets.hpp"

#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/embedded.hpp"
#include "app/theme.hpp"

namespace tervane::app {

namespace {

// The images are part of the program: one that does not decode is a broken
// build, and the program stops.
Image decode_or_exit(std::span<const unsigned char> png, std::string_view name, int width, int height) {
  Result<Image> image = decode_png(png, name, width, height);
  if (!image) {
    std::fprintf(stderr, "Error: %s\n", image.error().chain().c_str());
    std::exit(1);
  }
  return std::move(*image);
}

}  // namespace

Result<Image> decode_png(std::span<const unsigned char> png, std::string_view name, int width, int height) {
  const std::string what = "embedded " + std::string(name) + " is not a valid image";
  int w = 0;
  int h = 0;
  int channels = 0;
  // The decoder's buffer is released by stbi_image_free on every return path, including the size
  // mismatch below. The final 4 requests RGBA output whatever the file holds, which the copy's
  // length relies on.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4), stbi_image_free);
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    return fail(Error(what, Error(reason != nullptr ? reason : "unknown decoder error")));
  }
  if (w != width || h != height) {
    return fail(Error(what, Error("expected " + std::to_string(width) + " x " + std::to_string(height) +
                                  " pixels, found " + std::to_string(w) + " x " + std::to_string(h))));
  }
  Image image{w, h, {}};
  image.rgba.assign(pixels.get(), pixels.get() + static_cast<size_t>(w) * h * 4);
  return image;
}

// The brightest channel decides, so a saturated dark blue survives as well as a grey. Alpha rises
// linearly from 34: a maximum of 84 gives 50 * 255 / 100 = 127.
uint8_t logo_alpha(uint8_t r, uint8_t g, uint8_t b) {
  const int m = std::max({r, g, b});
  if (m < 34) return 0;
  return static_cast<uint8_t>(std::min(255, (m - 34) * 255 / 100));
}

// The decoded alpha is overwritten, not combined. Alpha must be computed before the channels are
// scaled, since it is read from them: (84, 40, 0) gets alpha 127 and becomes (41, 19, 0, 127).
Image key_logo(Image image) {
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    uint8_t* p = &image.rgba[i];
    const int alpha = logo_alpha(p[0], p[1], p[2]);
    p[0] = static_cast<uint8_t>(p[0] * alpha / 255);
    p[1] = static_cast<uint8_t>(p[1] * alpha / 255);
    p[2] = static_cast<uint8_t>(p[2] * alpha / 255);
    p[3] = static_cast<uint8_t>(alpha);
  }
  return image;
}

Image icon_image() { return decode_or_exit(embedded::icon_png(), "icon.png", 256, 256); }

// Only a factor of exactly 2 selects the larger artwork; any other value gets the base size.
Image logo_texture(int factor) {
  if (factor == 2) return key_logo(decode_or_exit(embedded::logo_2x_png(), "logo@2x.png", 2000, 572));
  return key_logo(decode_or_exit(embedded::logo_png(), "logo.png", 1000, 286));
}

Image backdrop_texture(int factor) {
  Image image = factor == 2 ? decode_or_exit(embedded::launcher_bg_2x_png(), "launcher-bg@2x.png", 1800, 1040)
                            : decode_or_exit(embedded::launcher_bg_png(), "launcher-bg.png", 900, 520);
  for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  return image;
}

Image glass_texture() {
  Image image{2, 256, std::vector<uint8_t>(2 * 256 * 4)};
  // Row 0 gets alpha 42, row 23 gets 29, and from row 46 on t is negative, so the clamp holds
  // alpha at 16.
  for (int row = 0; row < 256; ++row) {
    // A veil, strongest at the top, falling linearly to its floor by row 46.
    const float t = 1.0f - static_cast<float>(row) / 255.0f / 0.18f;
    const float alpha = std::round(std::max(t, 0.0f) * 26.0f + 16.0f);
    const auto a = static_cast<uint8_t>(std::clamp(alpha, 0.0f, 255.0f));
    const ui::Color32 c = ui::palette::sand(a);
    const uint8_t pixel[4] = {static_cast<uint8_t>(c.r * a / 255), static_cast<uint8_t>(c.g * a / 255),
                              static_cast<uint8_t>(c.b * a / 255), a};
    for (int column = 0; column < 2; ++column) {
      std::copy(std::begin(pixel), std::end(pixel), image.rgba.begin() + (row * 2 + column) * 4);
    }
  }
  return image;
}

}  // namespace tervane::app
