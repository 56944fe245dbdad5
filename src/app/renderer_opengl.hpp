// The renderer on OpenGL 3 with Dear ImGui's OpenGL 3 backend, for both
// shells: GLFW makes the context on Linux, WGL on Windows
// (renderer_win32.cpp).
#pragma once

#include <functional>
#include <memory>

#include "app/renderer.hpp"
#include "base/error.hpp"

namespace tervane::app {

// The window's OpenGL context, current on the thread that draws; the
// renderer owns it and drops it last.
class GlSurface {
 public:
  virtual ~GlSurface() = default;
  // Shows the back buffer (the context swaps at the display's refresh rate).
  virtual void swap_buffers() = 0;
};

// Sets up ImGui's OpenGL 3 backend on the current context of `surface`.
// Fails, naming the context's OpenGL version, when the context cannot run it.
Result<std::unique_ptr<Renderer>> make_opengl_renderer(std::unique_ptr<GlSurface> surface);

}  // namespace tervane::app
