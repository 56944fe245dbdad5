// The launcher's look: colours, the ImGui style overrides (apply_theme) and
// the launcher's own button widget (themed_button) with its two styles.
//
// Colours. The launcher works in premultiplied alpha: its textures and font
// atlas are premultiplied, and toolkit.hpp's premultiply_draw_data() turns the
// frame's vertex colours into premultiplied ones before rendering. ImGui's
// drawing calls take straight colours, so a colour is kept here as Color32
// (premultiplied, 8 bits per channel) and handed to ImGui through to_imgui(),
// the exact inverse of that last conversion.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>

namespace tervane::ui {

// 8-bit RGBA with premultiplied alpha.
struct Color32 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color32&, const Color32&) = default;
};

// (r,g,b) at alpha a, converted to premultiplied: each channel becomes
// floor(c * a / 255 + 0.5) in 32-bit float; a = 255 keeps the channels.
Color32 from_straight(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
inline Color32 opaque(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

// The straight ImGui colour that premultiplies back to exactly `c`.
ImU32 to_imgui(Color32 c);
// A straight ImGui colour premultiplied, as the renderer receives it.
Color32 premultiply(ImU32 straight);

// Per channel a + (b - a) * t, rounded to nearest and clamped.
Color32 lerp(Color32 a, Color32 b, float t);
// Every channel (alpha too) times `factor`, plus 0.5, truncated and clamped.
Color32 scale(Color32 c, float factor);

namespace palette {
inline constexpr Color32 text{241, 236, 230, 255};
inline constexpr Color32 accent{232, 161, 90, 255};
inline constexpr Color32 accent_light{236, 176, 116, 255};
inline constexpr Color32 accent_dark{139, 58, 30, 255};
inline constexpr Color32 accent_mid{184, 115, 51, 255};
inline constexpr Color32 ink{27, 27, 29, 255};
inline constexpr Color32 muted_text{181, 172, 163, 255};
inline constexpr Color32 error_text{224, 108, 108, 255};
Color32 sand(uint8_t alpha);   // (232,208,184) at alpha: fills
Color32 cream(uint8_t alpha);  // (245,226,204) at alpha: borders
}  // namespace palette

// The look of one themed_button.
struct ButtonStyle {
  Color32 fill;          // background at rest
  Color32 fill_hover;    // background when fully hovered
  Color32 stroke;        // 1-point border at rest
  Color32 stroke_hover;  // border when fully hovered
  Color32 text;          // label colour
  Color32 flash;         // the ring that expands after a click
  uint8_t corner_radius = 0;

  static ButtonStyle standard();  // "Check", "Full Check", "Cancel", "Change…"
  static ButtonStyle primary();   // "Start"
};

// The style overrides: dark base, the launcher's text colour, transparent
// window and panel fills, the widget fills and borders, 10 x 10 item spacing
// and 14 x 8 button padding. The text sizes (the defaults times 1.15) are
// the sizes the fonts are loaded at (toolkit.hpp).
void apply_theme(ImGuiStyle& style);

// The 1-point border of ImGui's own widgets (the title buttons): at rest,
// hovered and pressed. ImGui has one border colour for all three, so the
// widgets that show them draw their border themselves.
Color32 widget_border(bool hovered, bool pressed);

// The keyboard focus mark: a 2-point ring in the accent colour, 3 points
// outside the rectangle [min, max] with corners `radius` + 3.
void draw_focus_mark(ImDrawList* draw, ImVec2 min, ImVec2 max, float radius);

// The hover, press and click-ring timings of themed_button, in seconds.
inline constexpr float hover_seconds = 0.15f;
inline constexpr float press_seconds = 0.08f;
inline constexpr double ring_seconds = 0.4;

struct ButtonResponse {
  bool clicked = false;
  bool hovered = false;
  ImVec2 min, max;  // the allocated rectangle
};

// The launcher's button: allocates `size` (or the label's size plus the
// style's button padding), animates hover and press, paints fill, border,
// click ring and label, and reports a click (never when disabled). `font`
// gives the label its own size; nullptr uses the button text style.
ButtonResponse themed_button(const char* label, std::optional<ImVec2> size, const ButtonStyle& style, bool enabled,
                             ImFont* font = nullptr);

}  // namespace tervane::ui
