// The embedded images (compiled into the program) and the pixels of the three
// textures and the window icon. A decoding failure stops the program with
// "embedded {name} is not a valid image" and the decoder's error: the images
// are part of the program.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tervane::app {

// RGBA, 8 bits per channel, rows top to bottom. Straight alpha, except where
// a function says premultiplied.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// `factor` 2 gives the artwork drawn at twice the pixels (logo@2x.png,
// launcher-bg@2x.png), for displays scaled above 100 %; the screen draws
// either over the same points.
Image icon_image();                      // icon.png, 256 x 256
Image logo_texture(int factor = 1);      // logo.png with its luminance key, stored premultiplied
Image backdrop_texture(int factor = 1);  // launcher-bg.png, alpha 255
Image glass_texture();                   // the generated 2 x 256 gradient, premultiplied

// The pieces of the above, for tests.

// Decodes a PNG to RGBA (alpha 255 where the file has none) and checks its
// size. The error reads "embedded {name} is not a valid image" with the
// decoder's message as its cause.
Result<Image> decode_png(std::span<const unsigned char> png, std::string_view name, int width, int height);

// The logo's luminance key: black is transparent, a pixel with a channel of
// 134 or more is opaque.
uint8_t logo_alpha(uint8_t r, uint8_t g, uint8_t b);
// Keys every pixel and stores it premultiplied (integer division).
Image key_logo(Image decoded);

}  // namespace tervane::app
