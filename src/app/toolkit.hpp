// Small helpers over Dear ImGui for what the screen needs and ImGui 1.86 does
// not offer: per-widget boolean animations, per-widget temporary storage, a
// repaint request the shell reads after each frame, and the launcher's fonts
// by role and size.
#pragma once

#include <imgui.h>

namespace tervane::ui {

// Asks for one more frame after this one (animations). The shell calls
// take_repaint_request() after each frame and keeps drawing while it is true.
void request_repaint();
bool take_repaint_request();

// Installs the launcher's fonts (embedded at build time, never read from
// disk) into io.Fonts and applies the theme to the style. Call once after
// ImGui::CreateContext() and before the first frame.
void setup_fonts_and_theme();

}  // namespace tervane::ui
