// What the frame driver draws with: textures made from the launcher's
// images, ImGui's font texture, and the frames themselves. One implementation
// per graphics API: OpenGL 3 (renderer_opengl.cpp, both shells) and
// Direct3D 11 (renderer_d3d11.cpp, Windows). A shell makes the renderer for
// its window once the ImGui context and its platform backend are set up, and
// drops it before shutting them down.
//
// Colours: the launcher's textures and font atlas are premultiplied, and so
// are the vertex colours once ui::premultiply_draw_data() has run, so every
// renderer clears to fully transparent and blends with (ONE,
// ONE_MINUS_SRC_ALPHA) for colour and alpha alike, instead of ImGui's
// straight alpha blending.
#pragma once

#include <imgui.h>

#include <string>

#include "app/assets.hpp"

namespace tervane::app {

// What present() says of the frame.
enum class Presented {
  shown,
  // The graphics device is gone (a driver reset or update, the GPU
  // removed): the frame was not shown, and nothing made on the device
  // (textures among it) is usable any more. reset_device() makes a new one.
  device_lost,
};

class Renderer {
 public:
  virtual ~Renderer() = default;

  // The renderer's name for the log ("OpenGL", "Direct3D 11").
  virtual std::string name() const = 0;

  // A texture made from premultiplied RGBA pixels: linear filtering, clamped
  // at the edges, no mipmaps. Null when it cannot be made.
  virtual ImTextureID make_texture(const Image& image) = 0;
  virtual void free_texture(ImTextureID texture) = 0;

  // Makes the font texture again from ImGui's font atlas (rebuilt for a new
  // display scale).
  virtual void rebuild_font_texture() = 0;

  // Starts a frame of ImGui's renderer backend; before ImGui::NewFrame().
  virtual void begin_frame() = 0;

  // Draws `draw_data` (premultiplied colours) into the whole framebuffer of
  // `pixels`, cleared to fully transparent first.
  virtual void render(ImDrawData* draw_data, ImVec2 pixels) = 0;

  // Shows the frame just rendered, at the display's refresh rate.
  virtual Presented present() = 0;

  // After present() said device_lost: drops what was made on the lost
  // device and makes a new one the way the renderer was first made. The
  // textures made before are gone (free_texture() still takes them); the
  // caller makes them again, and the font texture with
  // rebuild_font_texture(). False when no new device could be made: the
  // renderer then draws nothing, but its calls stay safe.
  virtual bool reset_device() { return false; }
};

// Puts `callback` at the head of every draw list of `draw_data`, with
// `user_data`. ImGui's renderer backends set up their own render state
// (straight alpha blending among it) when they start drawing and leave it
// alone afterwards, so a callback there changes it for everything drawn.
void call_at_head_of_each_list(ImDrawData* draw_data, ImDrawCallback callback, void* user_data);

}  // namespace tervane::app
