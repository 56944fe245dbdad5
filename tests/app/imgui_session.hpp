// A headless Dear ImGui session for the window's tests: a context with the
// launcher's fonts and theme, a 900 x 520 display, 60 frames a second, and a
// pointer the test moves and presses between frames.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/toolkit.hpp"

namespace tervane::test {

class ImGuiSession {
 public:
  ImGuiSession() {
    IMGUI_CHECKVERSION();
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(900, 520);
    io.DeltaTime = 1.0f / 60.0f;
    ui::setup_fonts_and_theme();
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(99)));
    ui::take_repaint_request();
  }
  ~ImGuiSession() { ImGui::DestroyContext(context_); }
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;

  // One frame: `draw` runs between NewFrame and Render. Returns what the
  // launcher's widgets showed.
  std::vector<ui::ShownItem> frame(const std::function<void()>& draw) {
    if (ui::rebuild_fonts_if_needed())
      ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(99)));
    std::vector<ui::ShownItem> shown;
    ui::record_shown_items(&shown);
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    ui::record_shown_items(nullptr);
    return shown;
  }

  // The same inside a plain full-screen window, for single widgets.
  std::vector<ui::ShownItem> widget_frame(const std::function<void()>& draw) {
    return frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      draw();
      ImGui::End();
    });
  }

  void move_to(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }
  void press() { ImGui::GetIO().MouseDown[0] = true; }
  void release() { ImGui::GetIO().MouseDown[0] = false; }

  // A click at `pos` as a player makes it: the pointer arrives, the button
  // goes down in one frame and up in the next, and one frame settles.
  // `one_frame` draws a whole frame (frame() or widget_frame()).
  void click(ImVec2 pos, const std::function<void()>& one_frame) {
    move_to(pos);
    one_frame();
    press();
    one_frame();
    release();
    one_frame();
    one_frame();
  }

  // The draw data of the last frame.
  static ImDrawData* draw_data() { return ImGui::GetDrawData(); }

 private:
  ImGuiContext* context_ = nullptr;
};

inline const ui::ShownItem* find_shown(const std::vector<ui::ShownItem>& shown, std::string_view label) {
  for (const ui::ShownItem& item : shown) {
    if (item.label == label) return &item;
  }
  return nullptr;
}

inline ImVec2 centre_of(const ui::ShownItem& item) {
  return ImVec2((item.min.x + item.max.x) * 0.5f, (item.min.y + item.max.y) * 0.5f);
}

// The text the last frame really drew in `font` inside [min, max]: its glyphs
// (found by their place in the atlas) read left to right, as UTF-8. Spaces
// draw nothing and are not in it.
inline std::string drawn_text(ImFont* font, ImVec2 min, ImVec2 max) {
  std::map<std::pair<float, float>, unsigned> glyph_at;
  for (const ImFontGlyph& glyph : font->Glyphs) {
    if (glyph.Visible) glyph_at[{glyph.U0, glyph.V0}] = glyph.Codepoint;
  }
  std::vector<std::pair<float, unsigned>> found;
  ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      // A glyph's quad starts at its top left corner, with the glyph's first
      // texture coordinates.
      if (v.pos.x < min.x || v.pos.x > max.x || v.pos.y < min.y || v.pos.y > max.y) continue;
      const auto it = glyph_at.find({v.uv.x, v.uv.y});
      if (it != glyph_at.end()) found.emplace_back(v.pos.x, it->second);
    }
  }
  std::sort(found.begin(), found.end());
  std::string text;
  for (const auto& [x, c] : found) {
    char utf8[5] = {};
    ImTextCharToUtf8(utf8, c);
    text += utf8;
  }
  return text;
}

}  // namespace tervane::test
