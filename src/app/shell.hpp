// The window shell: owns the launcher's one window, its renderer (OpenGL 3 on
// Linux; Direct3D 11, else OpenGL 3, on Windows) and the event loop, and
// builds and drives the application state and the screen in it through the
// frame driver (frame_driver.hpp). One implementation per platform
// (shell_glfw.cpp on Linux, shell_win32.cpp on Windows).
//
// The loop draws frames only when something happened: input, a worker event
// (the state's redraw handle wakes the loop from any thread) or an animation
// that asked for another frame. An idle window waits and draws nothing.
#pragma once

#include <functional>

#include "app/assets.hpp"
#include "base/error.hpp"

namespace tervane::app {

// What the command line asks of the window: hidden options, for tests only.
struct WindowOptions {
  // The first present fails as if the graphics device had been removed (the
  // frame is not shown), so the renderer makes a new device and the window's
  // first picture comes from that one. Direct3D 11 only: OpenGL reports no
  // lost device.
  bool lose_first_present = false;
};

// Opens the window (title "tervane Launcher", 900 x 520, undecorated,
// transparent, not resizable, `icon` as its icon), builds the LauncherApp and
// runs until the window is closed. `closed` runs once the closed window has
// disappeared, before a running check is given its short while to end (the
// entry releases the single-instance lock there, so that a launcher started
// at once opens its window). Fails when the window or its renderer cannot be
// created.
Status run_window(const Image& icon, std::function<void()> closed, const WindowOptions& options = {});

}  // namespace tervane::app
