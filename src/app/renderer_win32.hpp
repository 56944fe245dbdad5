// Which renderer draws the Windows launcher window, and making it.
//
// By default Direct3D 11: the hardware adapter, else WARP (the system's
// software rasteriser), so that the window opens on machines whose OpenGL is
// the system's OpenGL 1.1 (the basic display adapter, virtual machines,
// remote desktops). When Direct3D 11 cannot be set up at all, OpenGL 3
// through WGL. TERVANE_RENDERER lets support force one: "d3d11" (the
// default), "warp" (WARP only) or "opengl"; any other value is a start-up
// error that names the choices.
#pragma once

#include <windows.h>

#include <memory>

#include "app/renderer.hpp"
#include "base/error.hpp"

namespace tervane::app {

enum class RendererChoice { d3d11, warp, opengl };

// The choice TERVANE_RENDERER makes (d3d11 when it is unset or empty).
Result<RendererChoice> renderer_choice();

// The renderer for `window` as `choice` asks, falling back from Direct3D 11
// (d3d11, warp) to OpenGL. The ImGui context and its Win32 backend must be
// set up. Logs at INFO which renderer and adapter draw; fails with the cause
// of each renderer tried. `lose_first_present` (tests only): Direct3D 11's
// first present fails as a lost device (make_d3d11_renderer).
Result<std::unique_ptr<Renderer>> make_window_renderer(HWND window, RendererChoice choice,
                                                       bool lose_first_present = false);

}  // namespace tervane::app
