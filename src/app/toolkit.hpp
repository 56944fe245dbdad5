// Small helpers over Dear ImGui for what the screen needs and ImGui 1.86 does
// not offer: per-widget boolean animations, per-widget temporary storage, a
// repaint request the frame driver reads after each frame, and the
// launcher's fonts by role and size.
//
// What the frame driver (frame_driver.cpp) does with them, every frame:
//   if (ui::rebuild_fonts_if_needed()) { re-upload the font texture }
//   ImGui::NewFrame(); ... draw_screen(...); ImGui::Render();
//   ui::premultiply_draw_data(ImGui::GetDrawData());
//   render with premultiplied blending, (ONE, ONE_MINUS_SRC_ALPHA) for colour
//     and alpha alike, whichever renderer draws (OpenGL 3 or Direct3D 11,
//     renderer.hpp)
//   keep drawing while ui::take_repaint_request() is true.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme.hpp"

namespace tervane::ui {

// Asks for one more frame after this one (animations). The frame driver calls
// take_repaint_request() after each frame and keeps drawing while it is true.
void request_repaint();
bool take_repaint_request();

// Installs the launcher's fonts (embedded at build time, never read from
// disk) into io.Fonts, builds the atlas (premultiplied RGBA) for the display
// scale `scale` (pixels per point) and applies the theme to the style. Call
// once after ImGui::CreateContext() and before the first frame.
void setup_fonts_and_theme(float scale = 1.0f);

// The display's pixels per point. The atlas holds every glyph rasterised at
// its size in points times this scale, so that text is drawn one texel to a
// pixel, while the fonts keep their sizes and metrics in points (the screen
// lays out in points). A new scale takes effect at the next
// rebuild_fonts_if_needed().
void set_display_scale(float scale);
float display_scale();

// --- Fonts -----------------------------------------------------------------

enum class Face { proportional, monospace };

// The sizes the text styles use: ImGui's usual 9, 13, 13, 13 and 18 points
// times 1.15.
namespace text_size {
inline constexpr float small = 10.35f;
inline constexpr float body = 14.95f;
inline constexpr float button = 14.95f;
inline constexpr float monospace = 14.95f;
inline constexpr float heading = 20.7f;
}  // namespace text_size

// The face loaded at `size` (ImGui 1.86 scales no font per call, so every
// size the screen uses is loaded): proportional 11, 13, 14.95, 15 and 19,
// monospace 13 and 14.95. Another size gives the nearest loaded one.
ImFont* font(Face face, float size);

// The atlas holds Latin, Greek, Cyrillic and the common punctuation and
// symbols from the start. Text from outside (a folder name, an error) may
// hold other characters: require_glyphs() notes those not yet in the atlas
// and asks for a frame; rebuild_fonts_if_needed(), called by the frame
// driver before ImGui::NewFrame(), then rebuilds the atlas with them
// (characters the faces do not have are asked for once and then shown as the
// fallback glyph). It is also rebuilt when the display scale has changed.
// Returns true when the atlas was rebuilt: the renderer re-uploads the texture.
void require_glyphs(std::string_view utf8);
bool rebuild_fonts_if_needed();

// One line of text in the box [min, max], centred vertically: truncated with
// an ellipsis when it is too long, else centred horizontally when asked.
void fitted_text(ImFont* font, ImVec2 min, ImVec2 max, Color32 colour, std::string_view text, bool centre);

// One line of text from the left of the box [min, max], centred vertically,
// always whole (never cut): for texts the layout has made room for.
void whole_text(ImFont* font, ImVec2 min, ImVec2 max, Color32 colour, std::string_view text);

// --- Per-widget state --------------------------------------------------------

// A value in 0..1 moving towards 1 while `on` and towards 0 otherwise, the
// full way in `seconds`, kept by `id` in the current window's storage. The
// first call for an id returns the target at once. Asks for a repaint while
// it moves.
float animate_bool(ImGuiID id, bool on, float seconds);

// A time value kept by widget id between frames (the click time of a button).
std::optional<double> temp_time(ImGuiID id);
void set_temp_time(ImGuiID id, double time);
void remove_temp_time(ImGuiID id);

// --- Rendering ---------------------------------------------------------------

// Converts every vertex colour of the frame from ImGui's straight alpha to
// premultiplied alpha (Color32 in theme.hpp); the launcher's textures and
// font atlas are premultiplied already, so the renderer blends with
// (ONE, ONE_MINUS_SRC_ALPHA). Call once after ImGui::Render().
void premultiply_draw_data(ImDrawData* data);

// --- What was shown, for tests ------------------------------------------------

// A button or a text the launcher's widgets drew this frame.
struct ShownItem {
  enum class Kind { button, text };
  Kind kind = Kind::text;
  std::string label;  // the visible label or text (before any ellipsis)
  ImVec2 min, max;    // the button's rectangle, or the text's box
  bool enabled = true;
  ImU32 colour = 0;  // the label's or text's colour as given to ImGui
};

// While a list is set, the widgets append what they draw to it. Tests only.
void record_shown_items(std::vector<ShownItem>* list);
void note_shown_item(ShownItem item);

}  // namespace tervane::ui
