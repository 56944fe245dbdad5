#include "app/toolkit.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "app/embedded.hpp"
#include "app/system_fonts.hpp"
#include "app/theme.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace tervane::ui {

namespace {

std::atomic<bool> repaint_requested{false};

// Every size the screen draws text at, per face.
struct LoadedFont {
  Face face;
  float size;
};
constexpr LoadedFont loaded_fonts[] = {
    {Face::proportional, text_size::body},  // first: ImGui's default font
    {Face::proportional, 11.0f},           {Face::proportional, 13.0f}, {Face::proportional, 15.0f},
    {Face::proportional, 19.0f},           {Face::monospace, 13.0f},    {Face::monospace, text_size::monospace},
};

// Latin with its extensions and the phonetic letters, Greek, Cyrillic, the
// general punctuation ("—", "…"), currency signs, letter-like symbols,
// arrows, the mathematical operators and the replacement character.
constexpr ImWchar base_ranges[] = {
    0x0020, 0x036F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x1E00, 0x1EFF, 0x2000, 0x206F,
    0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0xFFFD, 0xFFFD,
};

bool in_base_ranges(unsigned c) {
  for (size_t i = 0; i + 1 < std::size(base_ranges); i += 2) {
    if (c >= base_ranges[i] && c <= base_ranges[i + 1]) return true;
  }
  return false;
}

// A font of the system merged into every face for the characters it lends.
struct Fallback {
  SystemFont font;
  std::vector<unsigned char> data;  // the file, kept for the atlas
  std::vector<ImWchar> ranges;      // its characters, as ImGui's range pairs, 0-terminated
};

struct FontState {
  float scale = 1.0f;               // pixels per point the atlas is built for
  float built_scale = 0.0f;         // the scale of the atlas now built
  std::vector<ImFont*> fonts;       // parallel to loaded_fonts
  std::vector<ImWchar> ranges;      // kept alive for the atlas (it keeps a pointer)
  std::set<ImWchar> extra;          // characters added for outside text
  std::set<ImWchar> pending;        // asked for since the last build
  std::vector<Fallback> fallbacks;  // the system's fonts for characters the faces lack
  std::set<ImWchar> looked_up;      // characters already looked for among them
};

std::vector<unsigned char> read_font_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Finds the system's fonts for the characters a face lacks that were not
// looked for yet (a font merged into a face never replaces its own glyphs). True when a font was added (the atlas is
// built again).
bool add_system_fonts(FontState& state) {
  bool added = false;
  std::vector<ImWchar> missing;
  for (ImWchar c : state.extra) {
    const bool every_face_has_it = std::all_of(state.fonts.begin(), state.fonts.end(),
                                               [c](ImFont* face) { return face->FindGlyphNoFallback(c) != nullptr; });
    if (every_face_has_it || !state.looked_up.insert(c).second) continue;
    const std::optional<SystemFont> found = system_font_for(c);
    if (!found) {
      missing.push_back(c);
      continue;
    }
    auto it = std::find_if(state.fallbacks.begin(), state.fallbacks.end(),
                           [&](const Fallback& f) { return f.font == *found; });
    if (it == state.fallbacks.end()) {
      std::vector<unsigned char> data = read_font_file(found->file);
      if (data.empty()) {
        missing.push_back(c);
        continue;
      }
      state.fallbacks.push_back({*found, std::move(data), {0}});
      it = std::prev(state.fallbacks.end());
      log::debug(log::Target::app,
                 fmt::format("font: characters from {} (face {})", platform::display(found->file), found->index));
    }
    it->ranges.back() = c;  // replaces the terminator: a range of one, then 0
    it->ranges.push_back(c);
    it->ranges.push_back(0);
    added = true;
  }
  if (!missing.empty()) {
    std::string codes;
    for (ImWchar c : missing) codes += fmt::format(" U+{:04X}", static_cast<unsigned>(c));
    log::debug(log::Target::app, "font: no font of the system has" + codes);
  }
  return added;
}

FontState& font_state() {
  static FontState state;
  return state;
}

// Makes the atlas pixels premultiplied: ImGui's RGBA atlas is white with the
// coverage as alpha, so the colour channels take the coverage too.
void premultiply_atlas(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
    unsigned char* p = pixels + i * 4;
    p[0] = p[1] = p[2] = p[3];
  }
}

// Gives a font rasterised at `scale` times its size the metrics of its size
// in points: the glyphs keep their place in the atlas (now denser than the
// points), and everything measured with the font comes out in points.
void scale_metrics_to_points(ImFont& font, float scale) {
  if (scale == 1.0f) return;
  const float to_points = 1.0f / scale;
  font.FontSize *= to_points;
  font.Ascent *= to_points;
  font.Descent *= to_points;
  for (ImFontGlyph& glyph : font.Glyphs) {
    glyph.X0 *= to_points;
    glyph.Y0 *= to_points;
    glyph.X1 *= to_points;
    glyph.Y1 *= to_points;
    glyph.AdvanceX *= to_points;
  }
  font.BuildLookupTable();  // the advance table and the fallback's advance
}

void build_fonts() {
  FontState& state = font_state();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  atlas.Clear();

  state.ranges.assign(std::begin(base_ranges), std::end(base_ranges));
  for (ImWchar c : state.extra) {
    state.ranges.push_back(c);
    state.ranges.push_back(c);
  }
  state.ranges.push_back(0);

  state.fonts.clear();
  for (const LoadedFont& loaded : loaded_fonts) {
    const std::span<const unsigned char> data = loaded.face == Face::proportional ? embedded::font_proportional()
                                                                                  : embedded::font_monospace();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are part of the program
    config.OversampleH = 2;
    config.OversampleV = 1;
    ImFormatString(config.Name, IM_ARRAYSIZE(config.Name), "%s %.2f",
                   loaded.face == Face::proportional ? "DejaVu Sans" : "DejaVu Sans Mono", loaded.size);
    ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                              loaded.size * state.scale, &config, state.ranges.data());
    IM_ASSERT(font != nullptr);
    state.fonts.push_back(font);
    // The system's fonts lend the characters the face lacks, merged into it
    // at the same size.
    for (Fallback& fallback : state.fallbacks) {
      ImFontConfig merge;
      merge.MergeMode = true;
      merge.FontDataOwnedByAtlas = false;
      merge.FontNo = fallback.font.index;
      merge.OversampleH = 2;
      merge.OversampleV = 1;
      atlas.AddFontFromMemoryTTF(fallback.data.data(), static_cast<int>(fallback.data.size()),
                                 loaded.size * state.scale, &merge, fallback.ranges.data());
    }
  }
  ImGui::GetIO().FontDefault = state.fonts.front();
  atlas.Build();
  if (add_system_fonts(state)) return build_fonts();
  for (ImFont* font : state.fonts) scale_metrics_to_points(*font, state.scale);
  premultiply_atlas(atlas);
  state.pending.clear();
  state.built_scale = state.scale;
}

}  // namespace

void request_repaint() { repaint_requested.store(true, std::memory_order_relaxed); }

bool take_repaint_request() { return repaint_requested.exchange(false, std::memory_order_relaxed); }

void setup_fonts_and_theme(float scale) {
  FontState& state = font_state();
  state.extra.clear();
  state.pending.clear();
  state.fallbacks.clear();
  state.looked_up.clear();
  state.scale = scale > 0.0f ? scale : 1.0f;
  build_fonts();
  apply_theme(ImGui::GetStyle());
}

ImFont* font(Face face, float size) {
  const FontState& state = font_state();
  ImFont* best = nullptr;
  float best_distance = 0.0f;
  for (size_t i = 0; i < state.fonts.size(); ++i) {
    if (loaded_fonts[i].face != face) continue;
    const float distance = std::fabs(loaded_fonts[i].size - size);
    if (best == nullptr || distance < best_distance) {
      best = state.fonts[i];
      best_distance = distance;
    }
  }
  return best != nullptr ? best : ImGui::GetFont();
}

void require_glyphs(std::string_view utf8) {
  FontState& state = font_state();
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  bool added = false;
  while (p < end) {
    unsigned int c = 0;
    // ImGui's own decoder, so the characters are the ones ImGui will look up.
    const int length = ImTextCharFromUtf8(&c, p, end);
    p += std::max(length, 1);
    if (c < 0x20 || c > IM_UNICODE_CODEPOINT_MAX || in_base_ranges(c)) continue;
    const auto wide = static_cast<ImWchar>(c);
    if (state.extra.insert(wide).second) {
      state.pending.insert(wide);
      added = true;
    }
  }
  if (added) request_repaint();
}

void set_display_scale(float scale) {
  if (scale > 0.0f && std::isfinite(scale)) font_state().scale = scale;
}

float display_scale() { return font_state().scale; }

bool rebuild_fonts_if_needed() {
  const FontState& state = font_state();
  if (state.pending.empty() && state.scale == state.built_scale) return false;
  build_fonts();
  return true;
}

void fitted_text(ImFont* font, ImVec2 min, ImVec2 max, Color32 colour, std::string_view text, bool centre) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // The exact width: ImGui's own measure rounds up to the next whole point,
  // which would cut a text whose box is exactly as wide as the text.
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, begin, end);
  ImVec2 pos(min.x, min.y + (max.y - min.y - font->FontSize) * 0.5f);
  if (centre && size.x <= max.x - min.x) pos.x += (max.x - min.x - size.x) * 0.5f;
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), pos, ImVec2(max.x, pos.y + font->FontSize), max.x, max.x, begin,
                            end, &size);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  note_shown_item({ShownItem::Kind::text, std::string(text), min, max, true, to_imgui(colour)});
}

void whole_text(ImFont* font, ImVec2 min, ImVec2 max, Color32 colour, std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const ImVec2 pos(min.x, min.y + (max.y - min.y - font->FontSize) * 0.5f);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, pos, to_imgui(colour), begin, end);
  note_shown_item({ShownItem::Kind::text, std::string(text), min, max, true, to_imgui(colour)});
}

float animate_bool(ImGuiID id, bool on, float seconds) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float target = on ? 1.0f : 0.0f;
  float* value = storage->GetFloatRef(id, -1.0f);
  if (*value < 0.0f) {
    *value = target;
    return target;
  }
  if (*value != target) {
    const float step = seconds > 0.0f ? ImGui::GetIO().DeltaTime / seconds : 1.0f;
    *value = on ? std::min(1.0f, *value + step) : std::max(0.0f, *value - step);
    if (*value != target) request_repaint();
  }
  return *value;
}

namespace {
std::map<std::pair<ImGuiContext*, ImGuiID>, double>& temp_times() {
  static std::map<std::pair<ImGuiContext*, ImGuiID>, double> times;
  return times;
}
}  // namespace

std::optional<double> temp_time(ImGuiID id) {
  auto& times = temp_times();
  auto it = times.find({ImGui::GetCurrentContext(), id});
  if (it == times.end()) return std::nullopt;
  return it->second;
}

void set_temp_time(ImGuiID id, double time) { temp_times()[{ImGui::GetCurrentContext(), id}] = time; }

void remove_temp_time(ImGuiID id) { temp_times().erase({ImGui::GetCurrentContext(), id}); }

namespace {
std::vector<ShownItem>* shown_items = nullptr;
}  // namespace

void record_shown_items(std::vector<ShownItem>* list) { shown_items = list; }

void note_shown_item(ShownItem item) {
  if (shown_items != nullptr) shown_items->push_back(std::move(item));
}

void premultiply_draw_data(ImDrawData* data) {
  if (data == nullptr) return;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (ImDrawVert& vertex : data->CmdLists[i]->VtxBuffer) {
      const Color32 c = premultiply(vertex.col);
      vertex.col = IM_COL32(c.r, c.g, c.b, c.a);
    }
  }
}

}  // namespace tervane::ui
