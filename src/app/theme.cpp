/*
 * Converts colours between premultiplied and straight alpha, fills in the ImGui style, and draws
 * the launcher's button. Blending and dimming are done on premultiplied colours, and to_imgui()
 * comes last, right before a colour goes to ImGui. The button keeps no state of its own: its hover
 * and press progress and its click time live in toolkit storage under keys made from the widget's
 * id. It therefore has to run on each frame, and it asks for another frame while its click ring is
 * expanding.
 */
#include "app/theme.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "app/toolkit.hpp"

namespace tervane::ui {

namespace {

// The cast drops the fraction, so callers round first; the clamp keeps the cast within a byte's
// range.
uint8_t clamp_channel(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

ImVec4 to_vec4(Color32 c) { return ImGui::ColorConvertU32ToFloat4(to_imgui(c)); }

}  // namespace

// For example (232, 208, 184) at alpha 20 becomes (18, 16, 14, 20): 232 * 20 / 255 is 18.2, which
// rounds to 18.
Color32 from_straight(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (a == 255) return {r, g, b, a};
  if (a == 0) return {0, 0, 0, 0};
  const float alpha = static_cast<float>(a) / 255.0f;
  auto channel = [alpha](uint8_t c) { return static_cast<uint8_t>(std::floor(static_cast<float>(c) * alpha + 0.5f)); };
  return {channel(r), channel(g), channel(b), a};
}

// The alpha 0 case also avoids a division by zero. For example 18 at alpha 20 gives 229.5, rounded
// to 230, and premultiplying 230 gives 18 again. A channel above its alpha has no straight
// equivalent and is capped at 255.
ImU32 to_imgui(Color32 c) {
  if (c.a == 0) return IM_COL32(0, 0, 0, 0);
  if (c.a == 255) return IM_COL32(c.r, c.g, c.b, 255);
  // round(p * 255 / a) premultiplies back to p: its error is below half a
  // step for every alpha under 255.
  auto channel = [a = c.a](uint8_t p) {
    return static_cast<unsigned>(std::min(255.0f, std::round(static_cast<float>(p) * 255.0f / a)));
  };
  return IM_COL32(channel(c.r), channel(c.g), channel(c.b), c.a);
}

Color32 premultiply(ImU32 straight) {
  return from_straight(
      static_cast<uint8_t>(straight >> IM_COL32_R_SHIFT), static_cast<uint8_t>(straight >> IM_COL32_G_SHIFT),
      static_cast<uint8_t>(straight >> IM_COL32_B_SHIFT), static_cast<uint8_t>(straight >> IM_COL32_A_SHIFT));
}

// Alpha is blended like the colours. With premultiplied input this lets a fade from transparent
// keep its hue instead of passing through darker tones.
Color32 lerp(Color32 a, Color32 b, float t) {
  auto channel = [t](uint8_t x, uint8_t y) {
    return clamp_channel(std::round(static_cast<float>(x) + (static_cast<float>(y) - x) * t));
  };
  return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b), channel(a.a, b.a)};
}

// Scaling alpha together with the colours keeps the result premultiplied, so a factor below 1
// fades the colour out. For example 255 * 0.45 + 0.5 is 115.25, stored as 115.
Color32 scale(Color32 c, float factor) {
  auto channel = [factor](uint8_t x) { return clamp_channel(std::trunc(x * factor + 0.5f)); };
  return {channel(c.r), channel(c.g), channel(c.b), channel(c.a)};
}

Color32 palette::sand(uint8_t alpha) { return from_straight(232, 208, 184, alpha); }
Color32 palette::cream(uint8_t alpha) { return from_straight(245, 226, 204, alpha); }

ButtonStyle ButtonStyle::standard() {
  return {
      .fill = palette::sand(20),
      .fill_hover = palette::sand(40),
      .stroke = palette::cream(50),
      .stroke_hover = palette::cream(120),
      .text = palette::text,
      .flash = palette::accent,
      .corner_radius = 8,
  };
}

ButtonStyle ButtonStyle::primary() {
  return {
      .fill = palette::accent,
      .fill_hover = palette::accent_light,
      .stroke = palette::accent_dark,
      .stroke_hover = palette::accent_mid,
      .text = palette::ink,
      .flash = palette::accent,
      .corner_radius = 10,
  };
}

// Pressed is tested first because a pressed widget is normally hovered too.
Color32 widget_border(bool hovered, bool pressed) {
  if (pressed) return palette::cream(120);
  if (hovered) return palette::cream(90);
  return palette::cream(40);
}

void draw_focus_mark(ImDrawList* draw, ImVec2 min, ImVec2 max, float radius) {
  // A 2-point line centred 4 points out covers 3 to 5 points outside.
  constexpr float out = 4.0f;
  // The radius grows by the same distance as the rectangle, which keeps the ring's corners
  // concentric with the widget's.
  draw->AddRect(ImVec2(min.x - out, min.y - out), ImVec2(max.x + out, max.y + out), to_imgui(palette::accent),
                radius + out, 0, 2.0f);
}

// The dark base overwrites the whole colour table, so it has to come before the overrides.
void apply_theme(ImGuiStyle& style) {
  ImGui::StyleColorsDark(&style);
  ImVec4* colors = style.Colors;
  const ImVec4 transparent(0, 0, 0, 0);

  colors[ImGuiCol_Text] = to_vec4(palette::text);
  // The backdrop shows through every window and panel.
  colors[ImGuiCol_WindowBg] = transparent;
  colors[ImGuiCol_ChildBg] = transparent;

  // Interactive widgets at rest, hovered and pressed.
  colors[ImGuiCol_Button] = colors[ImGuiCol_FrameBg] = to_vec4(palette::sand(18));
  colors[ImGuiCol_ButtonHovered] = colors[ImGuiCol_FrameBgHovered] = to_vec4(palette::sand(34));
  colors[ImGuiCol_ButtonActive] = colors[ImGuiCol_FrameBgActive] = to_vec4(palette::sand(46));
  // ImGui has one border colour for every state: the resting one (see
  // widget_border for the others).
  colors[ImGuiCol_Border] = to_vec4(widget_border(false, false));
  // The keyboard focus mark of ImGui's own buttons, as draw_focus_mark's.
  colors[ImGuiCol_NavHighlight] = to_vec4(palette::accent);
  colors[ImGuiCol_BorderShadow] = transparent;
  // The literal is premultiplied: at alpha 89 it becomes the straight colour (232, 160, 92), close
  // to the accent.
  colors[ImGuiCol_TextSelectedBg] = to_vec4(Color32{81, 56, 32, 89});

  style.FrameBorderSize = 1.0f;
  style.FrameRounding = 8.0f;
  style.ItemSpacing = ImVec2(10.0f, 10.0f);
  style.FramePadding = ImVec2(14.0f, 8.0f);
}

ButtonResponse themed_button(const char* label, std::optional<ImVec2> size, const ButtonStyle& style, bool enabled,
                             ImFont* label_font) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ButtonResponse response;
  // ImGui sets this when the window's content is not shown. The response then has an empty
  // rectangle, and no item is submitted.
  if (window->SkipItems) return response;

  const ImGuiStyle& imgui_style = ImGui::GetStyle();
  const ImGuiID id = window->GetID(label);
  ImFont* face = label_font != nullptr ? label_font : font(Face::proportional, text_size::button);
  // The part of a label after "##" counts for the id but is neither measured nor drawn, so two
  // buttons can show the same text.
  const char* label_end = ImGui::FindRenderedTextEnd(label);
  const ImVec2 label_size = face->CalcTextSizeA(face->FontSize, FLT_MAX, 0.0f, label, label_end);
  const ImVec2 button_size = size ? *size
                                  : ImVec2(label_size.x + imgui_style.FramePadding.x * 2,
                                           label_size.y + imgui_style.FramePadding.y * 2);

  const ImRect bb(window->DC.CursorPos,
                  ImVec2(window->DC.CursorPos.x + button_size.x, window->DC.CursorPos.y + button_size.y));
  response.min = bb.Min;
  response.max = bb.Max;
  // The layout advances before the clipping test, so a button scrolled out of view still takes its
  // space.
  ImGui::ItemSize(button_size);
  // ItemAdd records the flag with the item, so it must be set around that call; popping it at once
  // leaves later widgets enabled.
  if (!enabled) ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
  const bool visible = ImGui::ItemAdd(bb, id);
  if (!enabled) ImGui::PopItemFlag();

  bool hovered = false;
  bool held = false;
  if (visible && enabled) {
    response.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  } else if (visible) {
    // A disabled button still reports hover to the caller, but it never reaches ButtonBehavior and
    // so cannot be clicked.
    hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  }
  response.hovered = hovered;

  // Both animations advance before the early return for clipped buttons, so a button that leaves
  // the view while lit fades back. Seeding the hash with the id gives the two values separate keys
  // per button.
  const float h = animate_bool(ImHashStr("hover", 0, id), enabled && hovered, hover_seconds);
  const float p = animate_bool(ImHashStr("press", 0, id), enabled && held, press_seconds);

  const double now = ImGui::GetTime();
  if (response.clicked) set_temp_time(id, now);

  if (!visible) return response;

  ImDrawList* draw = window->DrawList;
  const ImVec2 centre = bb.GetCenter();
  // A full press shrinks the body by 4.5% about its centre, so 200 points become 191. The
  // clickable rectangle keeps its size, so the pointer cannot fall off the edge because of the
  // shrink.
  const float shrink = 1.0f - 0.045f * p;
  const ImVec2 half(button_size.x * 0.5f * shrink, button_size.y * 0.5f * shrink);
  const ImRect body(ImVec2(centre.x - half.x, centre.y - half.y), ImVec2(centre.x + half.x, centre.y + half.y));

  Color32 fill = lerp(style.fill, style.fill_hover, h);
  Color32 stroke = lerp(style.stroke, style.stroke_hover, h);
  Color32 text = style.text;
  if (!enabled) {
    fill = scale(fill, 0.45f);
    stroke = scale(stroke, 0.45f);
    text = scale(text, 0.45f);
  }
  const float radius = style.corner_radius;
  draw->AddRectFilled(body.Min, body.Max, to_imgui(fill), radius);
  // A 1-point border lying inside the edge: its centre line is half a point in.
  draw->AddRect(ImVec2(body.Min.x + 0.5f, body.Min.y + 0.5f), ImVec2(body.Max.x - 0.5f, body.Max.y - 0.5f),
                to_imgui(stroke), std::max(0.0f, radius - 0.5f), 0, 1.0f);

  if (std::optional<double> clicked_at = temp_time(id)) {
    // `e` runs from 0 to 1 over the ring's life. Halfway, `w` is 0.5 and `grow` is (1 - 0.25) * 6
    // + 1 = 5.5, with the flash colour at 0.35 strength: the ring spreads quickly at first, then
    // slows while it fades.
    const double e = (now - *clicked_at) / ring_seconds;
    if (e >= 0.0 && e < 1.0) {
      const float w = static_cast<float>(1.0 - e);
      const float grow = (1.0f - w * w) * 6.0f + 1.0f;
      const float ring_radius = std::min(static_cast<float>(style.corner_radius) + 3.0f, 255.0f);
      // A 2-point border lying outside the grown rectangle: centre line one point out.
      const float out = grow + 1.0f;
      draw->AddRect(ImVec2(body.Min.x - out, body.Min.y - out), ImVec2(body.Max.x + out, body.Max.y + out),
                    to_imgui(scale(style.flash, 0.7f * w)), ring_radius + 1.0f, 0, 2.0f);
      // Without this the ring would freeze when no input arrives to cause a new frame.
      request_repaint();
    } else {
      remove_temp_time(id);
    }
  }

  // The keyboard focus, while the keyboard moves it (a pointer click hides it).
  const ImGuiContext& context = *ImGui::GetCurrentContext();
  if (context.NavId == id && !context.NavDisableHighlight && enabled) draw_focus_mark(draw, body.Min, body.Max, radius);

  // The label is centred on the measured text size and does not shrink with the body.
  draw->AddText(face, face->FontSize, ImVec2(centre.x - label_size.x * 0.5f, centre.y - label_size.y * 0.5f),
                to_imgui(text), label, label_end);
  // Clipped buttons returned earlier and are not noted. The rectangle is the unshrunk one, and the
  // colour is the text colour as drawn, dimming included.
  note_shown_item({ShownItem::Kind::button, std::string(label, label_end), bb.Min, bb.Max, enabled, to_imgui(text)});
  return response;
}

}  // namespace tervane::ui
