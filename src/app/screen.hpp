// The launcher's one screen, drawn every frame with Dear ImGui from the
// application state: backdrop, title strip with "—" and "×", logo, the card
// with the install folder and "Change…", the progress display, the action
// buttons and the status line. It knows nothing of GLFW or Win32: window
// commands go through WindowCommands, and the textures come in as handles.
#pragma once

#include <imgui.h>

#include <functional>

#include "app/app.hpp"

namespace tervane::app {

// The window operations the screen asks for. The shell implements them.
class WindowCommands {
 public:
  virtual ~WindowCommands() = default;
  // A drag started on the title strip: move the window with the pointer until
  // the button is released (a system move where the platform has one).
  virtual void start_move() = 0;
  virtual void close() = 0;
  virtual void minimise() = 0;
  // Runs `action` once the current frame has been rendered: "Change…" opens
  // the folder picker, and dialogs must not open inside a frame. The default
  // runs it at once.
  virtual void after_frame(std::function<void()> action) { action(); }
};

// The three textures, uploaded once by the shell (see assets.hpp for their
// pixels).
struct Textures {
  ImTextureID logo = nullptr;
  ImTextureID backdrop = nullptr;
  ImTextureID glass = nullptr;
};

// Draws one frame of the screen over the whole display (ImGui's DisplaySize)
// and calls the state's operations for clicked controls. Call between
// ImGui::NewFrame and ImGui::Render, after app.poll_worker().
void draw_screen(LauncherApp& app, const Textures& textures, WindowCommands& window);

}  // namespace tervane::app
