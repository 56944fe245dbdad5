#include "app/progress_view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/theme.hpp"
#include "app/toolkit.hpp"

namespace tervane::app {

namespace {

using ui::Color32;

const Color32 track_fill = ui::from_straight(58, 61, 66, 140);
const Color32 track_outline = ui::from_straight(245, 226, 204, 30);
constexpr Color32 bar_fill{232, 161, 90, 255};
constexpr Color32 sheen_end{184, 115, 51, 255};
constexpr float bar_radius = 5.0f;
constexpr float text_size = 13.0f;

std::optional<float> ratio(uint64_t part, uint64_t total) {
  if (total == 0) return std::nullopt;
  return std::min(1.0f, static_cast<float>(part) / static_cast<float>(total));
}

}  // namespace

ProgressStage progress_stage(const PatchEvent& event) {
  struct Visitor {
    ProgressStage operator()(const event::Started&) const { return {"Connecting", "", std::nullopt}; }
    ProgressStage operator()(const event::Checking& e) const {
      return {"Checking files", std::to_string(e.checked) + " / " + std::to_string(e.total), ratio(e.checked, e.total)};
    }
    ProgressStage operator()(const event::Downloading& e) const {
      return {"Updating " + e.path, format_bytes(e.done) + " / " + format_bytes(e.total), ratio(e.done, e.total)};
    }
    ProgressStage operator()(const event::Finished&) const { return {"Ready to play", "", 1.0f}; }
    ProgressStage operator()(const event::Failed&) const { return {"Failed", "", 0.0f}; }
  };
  return std::visit(Visitor{}, event);
}

std::optional<FilledSpan> filled_span(float x0, float x1, std::optional<float> fraction, double time) {
  const float w = x1 - x0;
  FilledSpan span;
  if (fraction) {
    if (*fraction <= std::numeric_limits<float>::epsilon()) return std::nullopt;
    span = {x0, x0 + w * *fraction};
  } else {
    // The phase is taken in double precision: a 32-bit time loses the
    // fractions of a second after some days of uptime and the sweep would
    // stutter, then stop.
    const auto p = static_cast<float>(std::fmod(time, 1.6) / 1.6);
    const float s = 0.22f * w;
    const float start = x0 - s + p * (w + 2.0f * s);
    span = {std::max(start, x0), std::min(start + s, x1)};
  }
  if (span.b - span.a <= 0.0f) return std::nullopt;
  return span;
}

void draw_progress(const PatchEvent& event, float width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ProgressStage stage = progress_stage(event);
  ui::require_glyphs(stage.title);

  const ImVec2 origin = window->DC.CursorPos;
  ImDrawList* draw = window->DrawList;

  // Status row: the title on the left, the figure on the right, both whole.
  ImGui::ItemSize(ImVec2(width, status_row_height));
  ImFont* title_font = ui::font(ui::Face::proportional, text_size);
  ImFont* detail_font = ui::font(ui::Face::monospace, text_size);
  const float detail_width = detail_font
                                 ->CalcTextSizeA(detail_font->FontSize, FLT_MAX, 0.0f, stage.detail.data(),
                                                 stage.detail.data() + stage.detail.size())
                                 .x;
  const float detail_left = origin.x + width - detail_width;
  // The figure is always shown whole; only the title gives way.
  ui::whole_text(detail_font, ImVec2(detail_left, origin.y), ImVec2(origin.x + width, origin.y + status_row_height),
                 ui::palette::muted_text, stage.detail);
  // The title takes the rest of the row: a file's path from the manifest can
  // be longer than the card, and it is cut rather than painted over the
  // figure and out of the card.
  const float title_right = detail_left - (stage.detail.empty() ? 0.0f : ImGui::GetStyle().ItemSpacing.x);
  ui::fitted_text(title_font, origin, ImVec2(title_right, origin.y + status_row_height), ui::palette::text, stage.title,
                  false);

  // The bar, 6 points below the row; it senses nothing.
  const float y0 = origin.y + status_row_height + 6.0f;
  const ImRect bar(ImVec2(origin.x, y0), ImVec2(origin.x + width, y0 + bar_height));
  window->DC.CursorPos.y = y0;
  ImGui::ItemSize(bar.GetSize());

  draw->AddRectFilled(bar.Min, bar.Max, ui::to_imgui(track_fill), bar_radius);
  draw->AddRect(ImVec2(bar.Min.x + 0.5f, bar.Min.y + 0.5f), ImVec2(bar.Max.x - 0.5f, bar.Max.y - 0.5f),
                ui::to_imgui(track_outline), bar_radius - 0.5f, 0, 1.0f);

  if (!stage.fraction) ui::request_repaint();
  const auto span = filled_span(bar.Min.x, bar.Max.x, stage.fraction, ImGui::GetTime());
  if (!span) return;
  draw->AddRectFilled(ImVec2(span->a, bar.Min.y), ImVec2(span->b, bar.Max.y), ui::to_imgui(bar_fill), bar_radius);

  if (span->b - span->a > 10.0f) {
    // The sheen: transparent at the left, copper at the right end.
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    const ImU32 clear = IM_COL32(0, 0, 0, 0);
    const ImU32 copper = ui::to_imgui(sheen_end);
    draw->PrimReserve(6, 4);
    const auto base = static_cast<ImDrawIdx>(draw->_VtxCurrentIdx);
    for (int i : {0, 1, 2, 0, 2, 3}) draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
    draw->PrimWriteVtx(ImVec2(span->a + 5.0f, bar.Min.y), uv, clear);
    draw->PrimWriteVtx(ImVec2(span->b - 5.0f, bar.Min.y), uv, copper);
    draw->PrimWriteVtx(ImVec2(span->b - 5.0f, bar.Max.y), uv, copper);
    draw->PrimWriteVtx(ImVec2(span->a + 5.0f, bar.Max.y), uv, clear);
  }
}

}  // namespace tervane::app
