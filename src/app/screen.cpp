#include "app/screen.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "app/progress_view.hpp"
#include "app/theme.hpp"
#include "app/toolkit.hpp"
#include "platform/platform.hpp"

namespace tervane::app {

namespace {

using ui::Color32;

constexpr float title_strip_height = 38.0f;
constexpr float content_margin_x = 34.0f;
constexpr float content_margin_y = 8.0f;
const ImVec2 logo_size(560.0f, 160.16f);
constexpr float card_margin_x = 16.0f;
constexpr float card_margin_y = 14.0f;
constexpr float card_min_content_height = 234.0f;
constexpr float card_radius = 14.0f;
constexpr float status_line_height = 20.0f;
const ImVec2 small_button(140.0f, 46.0f);
const ImVec2 start_button(190.0f, 46.0f);
constexpr float action_row_width = 490.0f;  // 140 + 140 + 190 and two 10-point gaps

const Color32 glass_border = ui::from_straight(245, 226, 204, 46);
constexpr ImU32 untinted = IM_COL32_WHITE;

ImVec2 operator+(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

// "×" and "—": ImGui's button with the glyph at 15 points, at least 26 x 26,
// right-aligned at `right`, with a highlight that fades in over 0.12 s while
// the pointer is over it. Returns the click and the button's width.
struct TitleButton {
  bool clicked = false;
  float width = 0;
};
TitleButton title_button(const char* label, Color32 highlight, float right, float top) {
  ImFont* glyph_font = ui::font(ui::Face::proportional, 15.0f);
  ImGui::PushFont(glyph_font);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ImVec2 label_size = ImGui::CalcTextSize(label, nullptr, true);
  const ImVec2 size(std::max(26.0f, label_size.x + padding.x * 2), std::max(26.0f, label_size.y + padding.y * 2));
  ImGui::SetCursorScreenPos(ImVec2(right - size.x, top));
  TitleButton result;
  // ImGui's button draws its fill and focus mark; the border, which changes
  // with hover and press, is drawn below.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  result.clicked = ImGui::Button(label, size);
  ImGui::PopStyleVar();
  result.width = size.x;
  ImGui::PopFont();
  {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const Color32 border = ui::widget_border(ImGui::IsItemHovered(), ImGui::IsItemActive());
    ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f),
                                        ui::to_imgui(border), ImGui::GetStyle().FrameRounding - 0.5f, 0, 1.0f);
  }
  ui::note_shown_item({ui::ShownItem::Kind::button, std::string(label, ImGui::FindRenderedTextEnd(label)),
                       ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true, ImGui::GetColorU32(ImGuiCol_Text)});

  const float h = ui::animate_bool(ImGui::GetItemID(), ImGui::IsItemHovered(), 0.12f);
  if (h > 0.0f) {
    ImGui::GetWindowDrawList()->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                              ui::to_imgui(ui::scale(highlight, 0.22f * h)), 6.0f);
  }
  return result;
}

}  // namespace

void draw_screen(LauncherApp& app, const Textures& textures, WindowCommands& window) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##launcher", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);
  ImDrawList* draw = ImGui::GetWindowDrawList();

  // 1. The backdrop gives the transparent window its rounded shape.
  draw->AddImageRounded(textures.backdrop, ImVec2(0, 0), display, ImVec2(0, 0), ImVec2(1, 1), untinted, 16.0f);

  // 2. The title strip moves the window when dragged. The buttons drawn over
  // it take the pointer from it.
  ImGui::SetCursorScreenPos(ImVec2(0, 0));
  ImGui::InvisibleButton("##title-strip", ImVec2(display.x, title_strip_height));
  ImGui::SetItemAllowOverlap();
  const ImGuiID strip = ImGui::GetItemID();
  if (ImGui::IsItemActive()) {
    if (ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !ui::temp_time(strip)) {
      ui::set_temp_time(strip, ImGui::GetTime());
      window.start_move();
    }
  } else {
    ui::remove_temp_time(strip);
  }

  // 3. Close and minimise, right to left, inside the strip inset by 12 and 6.
  const float buttons_right = display.x - 12.0f;
  const TitleButton close = title_button("×##close", ui::palette::error_text, buttons_right, 6.0f);
  const TitleButton minimise = title_button("—##minimise", ui::palette::muted_text,
                                            buttons_right - close.width - ImGui::GetStyle().ItemSpacing.x, 6.0f);
  if (close.clicked) window.close();
  if (minimise.clicked) window.minimise();

  // 4. The content frame.
  const float x0 = content_margin_x;
  const float x1 = display.x - content_margin_x;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  float y = content_margin_y;

  // 5. The logo, centred.
  const ImVec2 logo_min(std::round(x0 + (x1 - x0 - logo_size.x) * 0.5f), y);
  draw->AddImage(textures.logo, logo_min, logo_min + logo_size, ImVec2(0, 0), ImVec2(1, 1), untinted);
  y += logo_size.y + spacing;

  // 6. Gap.
  y += 6.0f;

  // 7. The card: its background goes behind its contents, so it is painted
  // into a channel below them once their height is known.
  const ImVec2 card_min(x0, y);
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);

  const float cx0 = x0 + card_margin_x;
  const float cx1 = x1 - card_margin_x;
  const float width = cx1 - cx0;
  const float content_top = y + card_margin_y;
  y = content_top;
  const bool running = app.run_active();

  // 8.1 Header row: the label on the left, "Change…" on the right.
  {
    ImFont* label_font = ui::font(ui::Face::proportional, 11.0f);
    ImFont* button_font = ui::font(ui::Face::proportional, ui::text_size::button);
    const char* change_label = "Change…";
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 change_size(
        button_font->CalcTextSizeA(button_font->FontSize, FLT_MAX, 0.0f, change_label).x + padding.x * 2,
        button_font->FontSize + padding.y * 2);
    const float row_height = std::max(change_size.y, label_font->FontSize);
    ui::fitted_text(label_font, ImVec2(cx0, y), ImVec2(cx1 - change_size.x, y + row_height), ui::palette::muted_text,
                    "INSTALL FOLDER", false);
    ImGui::SetCursorScreenPos(ImVec2(cx1 - change_size.x, y + (row_height - change_size.y) * 0.5f));
    if (ui::themed_button(change_label, std::nullopt, ui::ButtonStyle::standard(), !running).clicked) {
      window.after_frame([&app] { app.change_install_folder(); });
    }
    y += row_height + spacing;
  }
  // 8.2 Gap.
  y += 2.0f;
  // 8.3 The install folder on one line.
  {
    ImFont* mono = ui::font(ui::Face::monospace, 13.0f);
    const std::string folder = platform::display(app.config.install_dir);
    ui::require_glyphs(folder);
    ui::fitted_text(mono, ImVec2(cx0, y), ImVec2(cx1, y + mono->FontSize), ui::palette::text, folder, false);
    y += mono->FontSize + spacing;
  }
  // 8.4 Gap.
  y += 12.0f;
  // 8.5 The progress display, or the same height empty.
  if (app.progress) {
    ImGui::SetCursorScreenPos(ImVec2(cx0, y));
    draw_progress(*app.progress, width);
  }
  y += progress_height + spacing;
  // 8.6 Gap.
  y += 14.0f;
  // 8.7 The action area.
  if (running) {
    ImGui::SetCursorScreenPos(ImVec2(std::round(cx0 + (width - small_button.x) * 0.5f), y));
    if (ui::themed_button("Cancel", small_button, ui::ButtonStyle::standard(), true).clicked) app.cancel_check();
  } else {
    const float lead = std::round(std::max(0.0f, (width - action_row_width) * 0.5f) * 32.0f) / 32.0f;
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    float x = cx0 + lead;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const bool check = ui::themed_button("Check", small_button, ui::ButtonStyle::standard(), true).clicked;
    x += small_button.x + gap;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const bool full = ui::themed_button("Full Check", small_button, ui::ButtonStyle::standard(), true).clicked;
    x += small_button.x + gap;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const bool start = ui::themed_button("Start", start_button, ui::ButtonStyle::primary(), app.start_enabled(),
                                         ui::font(ui::Face::proportional, 19.0f))
                           .clicked;
    if (check) {
      app.start_check(CheckMode::System);
    } else if (full) {
      app.start_check(CheckMode::Full);
    } else if (start) {
      app.start_game();
    }
  }
  y += small_button.y + spacing;
  y += 6.0f;
  // The status line: 20 points high whether or not there is a text. During
  // a download, while it has no message, it shows the speed and time left.
  if (app.status) {
    ui::require_glyphs(*app.status);
    const Color32 colour = app.status_is_error() ? ui::palette::error_text : ui::palette::muted_text;
    ui::fitted_text(ui::font(ui::Face::proportional, 13.0f), ImVec2(cx0, y), ImVec2(cx1, y + status_line_height),
                    colour, *app.status, true);
  } else if (const std::optional<std::string> transfer = app.transfer_text()) {
    ui::fitted_text(ui::font(ui::Face::proportional, 13.0f), ImVec2(cx0, y), ImVec2(cx1, y + status_line_height),
                    ui::palette::muted_text, *transfer, true);
  }
  y += status_line_height;

  // The card's frame, behind its contents.
  const float content_bottom = std::max(y, content_top + card_min_content_height);
  const ImVec2 card_max(x1, content_bottom + card_margin_y);
  draw->ChannelsSetCurrent(0);
  draw->AddImageRounded(textures.glass, card_min, card_max, ImVec2(0, 0), ImVec2(1, 1), untinted, card_radius);
  draw->AddRect(ImVec2(card_min.x + 0.5f, card_min.y + 0.5f), ImVec2(card_max.x - 0.5f, card_max.y - 0.5f),
                ui::to_imgui(glass_border), card_radius - 0.5f, 0, 1.0f);
  draw->ChannelsMerge();

  ImGui::End();
}

}  // namespace tervane::app
