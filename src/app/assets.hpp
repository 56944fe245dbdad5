// The embedded images (compiled into the program) and the pixels of the three
// textures and the window icon. A decoding failure stops the program with
// "embedded {name} is not a valid image" and the decoder's error: the images
// are part of the program.
#pragma once

#include <cstdint>
#include <vector>

namespace tervane::app {

// Straight RGBA, 8 bits per channel, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

Image icon_image();      // icon.png, 256 x 256
Image logo_texture();    // logo.png with its luminance key, stored premultiplied
Image backdrop_texture();// launcher-bg.png, alpha 255
Image glass_texture();   // the generated 2 x 256 gradient

}  // namespace tervane::app
