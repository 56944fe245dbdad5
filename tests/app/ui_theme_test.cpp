// The launcher's look without a window: colour conversion, the textures'
// pixels, the fonts, the themed button, and the progress display's texts,
// fractions and bar.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/assets.hpp"
#include "app/embedded.hpp"
#include "app/progress_view.hpp"
#include "app/system_fonts.hpp"
#include "app/theme.hpp"
#include "app/toolkit.hpp"
#include "imgui_session.hpp"

// fontconfig keeps some of what it loads for the life of the process (its
// configuration and caches), which LeakSanitizer would report at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tervane {
namespace {

using test::ImGuiSession;
using ui::Color32;

// Formatted in one piece: chained std::string concatenation here trips a
// false -Wrestrict of GCC 12 at -O2 and above.
std::string show(Color32 c) { return fmt::format("({},{},{},{})", c.r, c.g, c.b, c.a); }

// Vertices of the last frame whose colour, premultiplied as the renderer
// receives it, satisfies `match`.
template <class Match>
std::vector<ImDrawVert> vertices_where(Match match) {
  std::vector<ImDrawVert> found;
  // The draw data exists only after a frame has been rendered and is replaced by the next one, so
  // a caller must draw a frame first and query it before drawing another. Matches are copied out,
  // which lets them outlive the frame.
  ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      if (match(ui::premultiply(v.col))) found.push_back(v);
    }
  }
  return found;
}

// Exact equality after premultiplying, so an empty result means that no vertex of the last frame
// had this colour. The transparent outer vertices of ImGui's anti-aliased edges have alpha 0 and
// do not match a visible colour.
std::vector<ImDrawVert> vertices_of(Color32 colour) {
  return vertices_where([&](Color32 c) { return c == colour; });
}

// --- Colours -----------------------------------------------------------------

TEST(Colour, StraightColoursArePremultipliedTheToolkitWay) {
  struct Case {
    uint8_t r, g, b, a;
    Color32 expected;
  };
  // Products are rounded to the nearest integer, not truncated: 58 * 140 / 255 is 31.84 and must
  // give 32, while 61 * 140 / 255 is 33.49 and must give 33.
  const Case cases[] = {
      {232, 208, 184, 20, {18, 16, 14, 20}},      // standard button fill
      {245, 226, 204, 120, {115, 106, 96, 120}},  // standard button border, hovered
      {58, 61, 66, 140, {32, 33, 36, 140}},       // progress track
      {1, 2, 3, 0, {0, 0, 0, 0}},                 // alpha 0 clears the colour
      {241, 236, 230, 255, {241, 236, 230, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::from_straight(c.r, c.g, c.b, c.a), c.expected) << show(c.expected);
  }
}

// An exact round trip is possible because a straight value rounded to nearest is at most half a
// step off, and multiplying by a / 255 can only shrink that error before the second rounding.
// Truncation in either direction would lose this.
TEST(Colour, EveryPremultipliedColourSurvivesTheWayThroughImGui) {
  // The screen hands ImGui straight colours and the frame is premultiplied
  // afterwards: that must give back exactly the colour the screen meant.
  for (int a = 0; a <= 255; ++a) {
    for (int p = 0; p <= a; ++p) {
      // A valid premultiplied colour has no channel above its alpha. With p running from 0 to a,
      // the values p, a - p and p / 2 all keep that rule while differing from each other: a = 200
      // and p = 50 gives 50, 150, 25.
      const Color32 c{static_cast<uint8_t>(p), static_cast<uint8_t>(a - p), static_cast<uint8_t>(p / 2),
                      static_cast<uint8_t>(a)};
      const Color32 expected = a == 0 ? Color32{} : c;
      ASSERT_EQ(ui::premultiply(ui::to_imgui(c)), expected) << show(c);
    }
  }
}

TEST(Colour, ButtonStylesAndScaling) {
  const ui::ButtonStyle standard = ui::ButtonStyle::standard();
  EXPECT_EQ(standard.fill, ui::from_straight(232, 208, 184, 20));
  EXPECT_EQ(standard.stroke_hover, ui::from_straight(245, 226, 204, 120));
  EXPECT_EQ(standard.corner_radius, 8);
  const ui::ButtonStyle primary = ui::ButtonStyle::primary();
  // At alpha 255 straight and premultiplied colours are the same, so the opaque primary colours
  // can be written out directly, unlike the translucent standard ones above.
  EXPECT_EQ(primary.fill, (Color32{232, 161, 90, 255}));
  EXPECT_EQ(primary.text, (Color32{27, 27, 29, 255}));
  EXPECT_EQ(primary.corner_radius, 10);

  // The disabled label: every channel times 0.45, plus 0.5, truncated.
  EXPECT_EQ(ui::scale(ui::palette::text, 0.45f), (Color32{108, 106, 104, 115}));
  // Halves round up: 127.5 becomes 128, 50.5 becomes 51 and 1.5 becomes 2. The 51 also rules out
  // rounding ties to the even digit.
  EXPECT_EQ(ui::lerp(Color32{0, 0, 0, 0}, Color32{255, 101, 3, 255}, 0.5f), (Color32{128, 51, 2, 128}));
}

// --- Textures ------------------------------------------------------------------

TEST(Textures, GlassIsTheFaintVeilOfItsFormula) {
  const app::Image glass = app::glass_texture();
  ASSERT_EQ(glass.width, 2);
  ASSERT_EQ(glass.height, 256);
  auto pixel = [&](int row, int column) {
    // Rows are two pixels wide and a pixel is four bytes, so row 45, column 1 starts at byte (45 *
    // 2 + 1) * 4 = 364. The size assertions above keep this index inside the buffer.
    const uint8_t* p = &glass.rgba[(row * 2 + column) * 4];
    return Color32{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0), (Color32{6, 5, 4, 42}));
  EXPECT_EQ(pixel(45, 0).a, 17);
  // From row 46 on the veil is flat: black at alpha 16, one step below row 45.
  for (int row = 46; row < 256; ++row) EXPECT_EQ(pixel(row, 0), (Color32{0, 0, 0, 16})) << row;
  for (int row = 0; row < 256; ++row) {
    EXPECT_EQ(pixel(row, 0), pixel(row, 1)) << row;
    if (row > 0) {
      // Alpha may repeat but must not rise on the way down. It drops only 26 steps, from 42 to 16,
      // over the first 46 rows, so neighbouring rows have to share values and a strict comparison
      // would fail.
      EXPECT_LE(pixel(row, 0).a, pixel(row - 1, 0).a) << row;
    }
  }
}

TEST(Textures, LogoLuminanceKey) {
  struct Case {
    uint8_t r, g, b, alpha;
  };
  // The rows fit a ramp on the largest channel m: (m - 34) * 255 / 100, truncated and clamped to
  // 0..255. So 35 gives 2.55 and thus 2, 84 gives 127.5 and thus 127, 133 gives 252, and 134 or
  // more is opaque. Red, green and blue are treated alike.
  const Case cases[] = {
      {0, 0, 0, 0},     {33, 33, 33, 0},  {34, 0, 0, 0},    {35, 0, 0, 2},        {84, 0, 0, 127},
      {0, 0, 133, 252}, {134, 0, 0, 255}, {0, 134, 0, 255}, {255, 255, 255, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::logo_alpha(c.r, c.g, c.b), c.alpha) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  // Stored premultiplied with integer division.
  const app::Image keyed = app::key_logo(app::Image{3, 1, {84, 40, 0, 255, 0, 0, 0, 255, 200, 150, 100, 255}});
  // The first pixel is keyed to alpha 127, then 84 * 127 / 255 = 41.8 is stored as 41 and 40 * 127
  // / 255 = 19.9 as 19. Black becomes fully transparent, and the bright pixel keeps its values at
  // alpha 255.
  EXPECT_EQ(keyed.rgba, (std::vector<uint8_t>{41, 19, 0, 127, 0, 0, 0, 0, 200, 150, 100, 255}));
}

TEST(Textures, EmbeddedImagesDecode) {
  const app::Image logo = app::logo_texture();
  ASSERT_EQ(logo.width, 1000);
  ASSERT_EQ(logo.height, 286);
  size_t transparent = 0;
  size_t opaque = 0;
  for (size_t i = 0; i < logo.rgba.size(); i += 4) {
    const uint8_t a = logo.rgba[i + 3];
    // No channel may exceed alpha in a premultiplied image. For a fully transparent pixel this
    // means that all three colour channels are 0.
    ASSERT_LE(std::max({logo.rgba[i], logo.rgba[i + 1], logo.rgba[i + 2]}), a) << "not premultiplied at " << i / 4;
    transparent += a == 0;
    opaque += a == 255;
  }
  // Both kinds of pixel must occur: a key that cleared the whole logo, or one that left it a solid
  // rectangle, would still satisfy the check inside the loop.
  EXPECT_GT(transparent, 0u);
  EXPECT_GT(opaque, 0u);

  const app::Image backdrop = app::backdrop_texture();
  ASSERT_EQ(backdrop.width, 900);
  ASSERT_EQ(backdrop.height, 520);
  // Starting at 3 and stepping by 4 visits the alpha bytes alone; the backdrop has to be opaque
  // everywhere.
  for (size_t i = 3; i < backdrop.rgba.size(); i += 4) ASSERT_EQ(backdrop.rgba[i], 255);

  const app::Image icon = app::icon_image();
  EXPECT_EQ(icon.width, 256);
  EXPECT_EQ(icon.height, 256);
}

// Two failures share one message but differ in their cause: data that does not decode carries the
// decoder's own error, while a decoded image of the wrong size carries the expected and found
// dimensions.
TEST(Textures, BrokenOrWrongSizedImagesAreNamedWithTheDecodersError) {
  const unsigned char garbage[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  const auto broken = app::decode_png(garbage, "logo.png", 1000, 286);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "embedded logo.png is not a valid image");
  ASSERT_NE(broken.error().cause(), nullptr);
  // The decoder's wording is its own, so the test only requires that some reason is passed on.
  EXPECT_FALSE(broken.error().cause()->message().empty());

  // The icon is a valid PNG, but not a backdrop.
  const auto wrong = app::decode_png(embedded::icon_png(), "launcher-bg.png", 900, 520);
  ASSERT_FALSE(wrong);
  // chain() joins the outer message and its cause with a colon, which puts both the asset's name
  // and the sizes in one line.
  EXPECT_EQ(wrong.error().chain(),
            "embedded launcher-bg.png is not a valid image: expected 900 x 520 pixels, found 256 x 256");
}

// --- Fonts and per-widget state -------------------------------------------------

TEST(Fonts, EveryFaceHasTheLaunchersOwnCharacters) {
  ImGuiSession session;
  for (ui::Face face : {ui::Face::proportional, ui::Face::monospace}) {
    for (float size : {11.0f, 13.0f, 14.95f, 15.0f, 19.0f}) {
      ImFont* font = ui::font(face, size);
      for (ImWchar c : {ImWchar(0x2014), ImWchar(0x2026), ImWchar(0x00D7), ImWchar('A'), ImWchar(0x00E9),
                        ImWchar(0x0416), ImWchar(0x03A9)}) {
        // The lookup without fallback returns null for a missing glyph. The ordinary lookup would
        // return the fallback glyph and hide the gap.
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c << " at " << size;
      }
      // ImGui ends shortened text with this character, so each face and size needs the real
      // ellipsis.
      EXPECT_EQ(font->EllipsisChar, 0x2026);
    }
  }
  EXPECT_FLOAT_EQ(ui::font(ui::Face::proportional, 19.0f)->FontSize, 19.0f);
  EXPECT_FLOAT_EQ(ui::font(ui::Face::monospace, 13.0f)->FontSize, 13.0f);
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontDefault->FontSize, ui::text_size::body);

  // The atlas is premultiplied: colour channels equal the coverage.
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  size_t covered = 0;
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    const unsigned char* p = pixels + i * 4;
    // ImGui itself produces white texels with the coverage in alpha alone. Equal channels
    // therefore show that the atlas was premultiplied to match the colours the renderer receives.
    ASSERT_TRUE(p[0] == p[3] && p[1] == p[3] && p[2] == p[3]) << i;
    covered += p[3] != 0;
  }
  // An atlas of zeros would pass the equality check above, so some texel must be covered.
  EXPECT_GT(covered, 0u);
}

TEST(Fonts, ForeignCharactersOfAFolderNameAreAddedOnce) {
  ImGuiSession session;
  const std::string folder = "/home/ნინო/игра/ゲーム";  // Georgian, Cyrillic, Japanese
  ImFont* font = ui::font(ui::Face::monospace, 13.0f);
  // The precondition of the test: if the Georgian letter were there from the start, finding it
  // later would prove nothing.
  EXPECT_EQ(font->FindGlyphNoFallback(0x10DC), nullptr);

  ui::require_glyphs(folder);
  EXPECT_TRUE(ui::take_repaint_request()) << "a frame is asked for to show the new glyphs";
  // Requesting characters and building the atlas are two steps: require_glyphs notes what is
  // lacking and asks for a frame, and this call does the work and returns true because something
  // had changed.
  ASSERT_TRUE(ui::rebuild_fonts_if_needed());
  // Looked up again, because the earlier pointer was taken before the rebuild and may not refer to
  // the current atlas.
  font = ui::font(ui::Face::monospace, 13.0f);
  EXPECT_NE(font->FindGlyphNoFallback(0x10DC), nullptr);  // ნ, in DejaVu
  // The request named no face, so the new characters have to appear in the proportional face as
  // well.
  EXPECT_NE(ui::font(ui::Face::proportional, 13.0f)->FindGlyphNoFallback(0x10DC), nullptr);
  EXPECT_NE(font->FindGlyphNoFallback(0x0438), nullptr);  // и, always there

  // Asking again changes nothing and asks for no further rebuild, so a frame
  // loop cannot start.
  ui::require_glyphs(folder);
  EXPECT_FALSE(ui::take_repaint_request());
  EXPECT_FALSE(ui::rebuild_fonts_if_needed());
}

TEST(Fonts, CharactersTheFacesLackComeFromTheSystemsFonts) {
  ImGuiSession session;
  // Chinese, Japanese, Korean, Hebrew, Arabic: none of them in the faces.
  const std::string folder = "/home/玩家/ゲーム/게임/משחק/لعبة";
  ImFont* font = ui::font(ui::Face::proportional, 13.0f);
  EXPECT_EQ(font->FindGlyphNoFallback(0x73A9), nullptr);
  ui::require_glyphs(folder);
  ASSERT_TRUE(ui::rebuild_fonts_if_needed());

  size_t checked = 0;
  for (const char32_t c : {U'玩', U'ゲ', U'게', U'ש', U'ل'}) {
    // What the machine can offer decides what is expected: a glyph must be present exactly when
    // some system font has the character. The loop thus holds on machines with few fonts too.
    const std::optional<ui::SystemFont> system = ui::system_font_for(c);
    for (ui::Face face : {ui::Face::proportional, ui::Face::monospace}) {
      for (float size : {13.0f, 14.95f}) {
        const ImFontGlyph* glyph = ui::font(face, size)->FindGlyphNoFallback(static_cast<ImWchar>(c));
        // Every face shows what a font of the system has, at the face's size.
        EXPECT_EQ(glyph != nullptr, system.has_value()) << std::hex << static_cast<unsigned>(c);
        if (glyph != nullptr) {
          // A lent glyph must have a believable width in points, above 3.9 at size 13. An empty
          // glyph, or one loaded at a far smaller size, fails here.
          EXPECT_GT(glyph->X1 - glyph->X0, size * 0.3f);
        }
      }
    }
    checked += system.has_value();
  }
  // The test machine has a Chinese font (scripts/setup installs one).
  if (!ui::system_font_for(U'玩')) GTEST_SKIP() << "no font of this system has Chinese characters";
  EXPECT_GE(checked, 1u);
  EXPECT_NE(ui::font(ui::Face::monospace, 13.0f)->FindGlyphNoFallback(0x73A9), nullptr);

  // A character no font has is looked for once: no further rebuild.
  ui::require_glyphs("\uE0FF");
  // The first request for an unavailable character still triggers a rebuild, since its absence is
  // only settled by trying. The second request below must find that result remembered, or each
  // frame would rebuild the atlas again.
  EXPECT_TRUE(ui::rebuild_fonts_if_needed());
  ui::require_glyphs("\uE0FF");
  EXPECT_FALSE(ui::rebuild_fonts_if_needed());

  // A new scale keeps the lent characters.
  ui::set_display_scale(2.0f);
  ASSERT_TRUE(ui::rebuild_fonts_if_needed());
  EXPECT_NE(ui::font(ui::Face::proportional, 13.0f)->FindGlyphNoFallback(0x73A9), nullptr);
  // The scale is set through a free function that is not tied to this session, so it is put back
  // for whatever runs next.
  ui::set_display_scale(1.0f);
  ui::rebuild_fonts_if_needed();
}

TEST(Fonts, TheAtlasIsRasterisedAtTheDisplayScaleWhileSizesStayInPoints) {
  ImGuiSession session;
  struct Measure {
    int atlas_width = 0, atlas_height = 0;
    float text_width = 0;        // "Full Check" at 13 points, in points
    float texels_per_point = 0;  // of the glyph "H" at 13 points
  };
  auto measure = [] {
    Measure m;
    unsigned char* pixels = nullptr;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &m.atlas_width, &m.atlas_height);
    ImFont* font = ui::font(ui::Face::proportional, 13.0f);
    EXPECT_FLOAT_EQ(font->FontSize, 13.0f) << "sizes stay in points";
    m.text_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, "Full Check").x;
    const ImFontGlyph* h = font->FindGlyphNoFallback('H');
    // V coordinates are fractions of the atlas height, so their difference times that height is
    // the glyph's height in texels. Divided by its height in points it gives the density: a glyph
    // 10 points tall that covers 20 texels yields 2.
    m.texels_per_point = (h->V1 - h->V0) * static_cast<float>(m.atlas_height) / (h->Y1 - h->Y0);
    return m;
  };
  const Measure at_one = measure();
  EXPECT_NEAR(at_one.texels_per_point, 1.0f, 0.05f);
  EXPECT_FALSE(ui::rebuild_fonts_if_needed()) << "nothing changed";

  for (float scale : {1.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    ui::set_display_scale(scale);
    ASSERT_TRUE(ui::rebuild_fonts_if_needed()) << "a new scale rebuilds the atlas";
    const Measure scaled = measure();
    EXPECT_NEAR(scaled.texels_per_point, scale, 0.05f) << "one texel to a pixel";
    EXPECT_GT(static_cast<double>(scaled.atlas_width) * scaled.atlas_height,
              static_cast<double>(at_one.atlas_width) * at_one.atlas_height);
    // The width is in points and must hardly change with the scale; one point of slack over the
    // whole text allows for small differences in the glyphs' advances.
    EXPECT_NEAR(scaled.text_width, at_one.text_width, 1.0f) << "the layout does not move";
    EXPECT_EQ(ui::font(ui::Face::monospace, 13.0f)->EllipsisChar, 0x2026);
  }
  ui::set_display_scale(1.0f);
  ASSERT_TRUE(ui::rebuild_fonts_if_needed());
  // Going back to scale 1 must give the original atlas height, so nothing from the larger scales
  // is left behind.
  EXPECT_EQ(measure().atlas_height, at_one.atlas_height);
}

TEST(Toolkit, BooleanAnimationTakesItsDurationAndAsksForFrames) {
  ImGuiSession session;
  const ImGuiID id = 1234;
  float value = -1;
  session.widget_frame([&] { value = ui::animate_bool(id, false, 0.15f); });
  // An ID seen for the first time starts at its target instead of animating towards it, so a
  // widget does not fade when it first appears. The initial -1 shows that the value was really
  // written.
  EXPECT_EQ(value, 0.0f) << "the first value is the target";
  int frames = 0;
  // The limit of 100 frames turns an animation that never settles into a failed expectation
  // instead of an endless loop.
  do {
    session.widget_frame([&] { value = ui::animate_bool(id, true, 0.15f); });
    ++frames;
    if (value < 1.0f) {
      EXPECT_TRUE(ui::take_repaint_request());
    }
  } while (value < 1.0f && frames < 100);
  // 0.15 * 60 is 9 frames; a tenth is allowed because the sum of the frame times can fall just
  // short of the duration.
  EXPECT_GE(frames, 9);  // 0.15 s at 60 frames a second
  EXPECT_LE(frames, 10);
  // Reading the request also clears it. This drops whatever the animation's last frames left, so
  // the check below speaks for the settled frame alone.
  ui::take_repaint_request();
  session.widget_frame([&] { value = ui::animate_bool(id, true, 0.15f); });
  EXPECT_FALSE(ui::take_repaint_request()) << "a settled animation asks for nothing";
}

// --- The themed button -----------------------------------------------------------

TEST(ThemedButton, DisabledButtonIsDimAndNeverClicks) {
  ImGuiSession session;
  const ui::ButtonStyle style = ui::ButtonStyle::standard();
  bool clicked = false;
  auto draw = [&] {
    // With this position and size the button covers (100, 100) to (290, 146), and the pointer
    // position (195, 123) used below is its centre.
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    clicked |= ui::themed_button("Start", ImVec2(190, 46), style, false).clicked;
  };
  auto shown = session.widget_frame(draw);
  const ui::ShownItem* button = test::find_shown(shown, "Start");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->enabled);
  // The recorded colour is in ImGui's straight form, so it is premultiplied before being compared
  // with the palette's form.
  EXPECT_EQ(ui::premultiply(button->colour), ui::scale(style.text, 0.45f));

  // Hovering for longer than the hover time and clicking change nothing.
  session.move_to(ImVec2(195, 123));
  for (int i = 0; i < 20; ++i) session.widget_frame(draw);
  session.click(ImVec2(195, 123), [&] { session.widget_frame(draw); });
  session.widget_frame(draw);
  EXPECT_FALSE(clicked);
  EXPECT_FALSE(vertices_of(ui::scale(style.fill, 0.45f)).empty()) << "resting fill at 45 %";
  EXPECT_FALSE(vertices_of(ui::scale(style.stroke, 0.45f)).empty()) << "resting border at 45 %";
  // The exact hover fill must be missing even though the pointer has rested on the button for 20
  // frames.
  EXPECT_TRUE(vertices_of(style.fill_hover).empty());
  EXPECT_FALSE(ui::take_repaint_request()) << "no animation";
}

TEST(ThemedButton, HoverBlendsToTheHoverColours) {
  ImGuiSession session;
  const ui::ButtonStyle style = ui::ButtonStyle::primary();
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    ui::themed_button("Start", ImVec2(190, 46), style, true);
  };
  session.widget_frame(draw);
  EXPECT_FALSE(vertices_of(style.fill).empty());
  session.move_to(ImVec2(195, 123));
  // Twelve frames are 0.2 s at 60 frames a second, enough for the blend to finish. It has to
  // finish, because the checks below match the end colours exactly and a blend still under way
  // would match neither.
  for (int i = 0; i < 12; ++i) session.widget_frame(draw);
  EXPECT_FALSE(vertices_of(style.fill_hover).empty());
  EXPECT_FALSE(vertices_of(style.stroke_hover).empty());
  EXPECT_TRUE(vertices_of(style.fill).empty());
}

TEST(ThemedButton, ClickRingRunsForItsTimeAndRestartsOnASecondClick) {
  ImGuiSession session;
  const ui::ButtonStyle style = ui::ButtonStyle::standard();
  int clicks = 0;
  ui::ButtonResponse response;
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    response = ui::themed_button("Check", ImVec2(140, 46), style, true);
    // A click is reported in one frame only, so adding the flag up over all frames counts the
    // clicks.
    clicks += response.clicked;
  };
  // The ring: orange vertices outside the button's rectangle.
  auto ring_drawn = [&] {
    // The ring fades, so its premultiplied colour changes from frame to frame. Dividing by alpha
    // recovers the straight colour, with a tolerance of 2 for rounding: a red of 232 at alpha 128
    // is stored as 116 and comes back as 231. Testing alpha first also keeps the division away
    // from zero.
    return !vertices_where([&](Color32 c) {
              const Color32 full = style.flash;
              return c.a > 0 && c.a < 255 && std::abs(c.r * 255 / c.a - full.r) <= 2 &&
                     std::abs(c.g * 255 / c.a - full.g) <= 2;
            }).empty();
  };
  const ImVec2 inside(170, 123);
  session.click(inside, [&] { session.widget_frame(draw); });
  ASSERT_EQ(clicks, 1);
  // ImGui's clock advances by the frame time with each frame, so the waiting loops below end only
  // because they keep drawing.
  const double first = ImGui::GetTime();
  EXPECT_TRUE(ring_drawn());
  EXPECT_TRUE(ui::take_repaint_request()) << "the ring keeps frames coming";

  // A second click 0.2 s after the first.
  while (ImGui::GetTime() < first + 0.2) session.widget_frame(draw);
  session.click(inside, [&] { session.widget_frame(draw); });
  ASSERT_EQ(clicks, 2);
  const double second = ImGui::GetTime();
  // The pointer leaves the button so that its hover blend can die away and does not mix with the
  // ring in the final check for idle frames.
  session.move_to(ImVec2(600, 400));

  // 0.45 s after the first click its ring would be over; the second's is not.
  while (ImGui::GetTime() < first + 0.45) session.widget_frame(draw);
  // Guards the check that follows: were the second ring this old, a missing ring would no longer
  // show whether the second click had restarted it.
  ASSERT_LT(ImGui::GetTime(), second + 0.4);
  EXPECT_TRUE(ring_drawn());
  while (ImGui::GetTime() < second + 0.42) session.widget_frame(draw);
  // Clears the requests made while the ring was running, so the last expectation covers only the
  // two frames drawn after this point.
  ui::take_repaint_request();
  session.widget_frame(draw);
  EXPECT_FALSE(ring_drawn());
  session.widget_frame(draw);
  EXPECT_FALSE(ui::take_repaint_request()) << "an idle button asks for no frames";
}

// --- The progress display ---------------------------------------------------------

TEST(ProgressDisplay, FormatBytes) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  // The value is divided by the largest unit it reaches and shown with one decimal, while plain
  // bytes have none. TB is the last unit, so larger values just grow: UINT64_MAX becomes 2^64 as a
  // double, and 2^64 / 2^40 is 16777216.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: a tie goes to the even digit
      {1344, "1.3 KB"},  // 1.3125
      {1536, "1.5 KB"},
      {3840, "3.8 KB"},        // 3.75: a tie goes to the even digit
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1099511627776ull * 2048, "2048.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::format_bytes(c.n), c.text) << c.n;
}

TEST(ProgressDisplay, StageTextsAndFractions) {
  struct Case {
    PatchEvent event;
    const char* title;
    const char* detail;
    std::optional<float> fraction;
  };
  // A total of 0 leaves the fraction empty, which avoids a division by zero and makes the bar
  // sweep. A failure instead has a fraction of 0, so its bar stands still and empty.
  const Case cases[] = {
      {event::Started{}, "Connecting", "", std::nullopt},
      {event::Checking{0, 0}, "Checking files", "0 / 0", std::nullopt},
      {event::Checking{0, 500}, "Checking files", "0 / 500", 0.0f},
      {event::Checking{250, 500}, "Checking files", "250 / 500", 0.5f},
      {event::Checking{7, 5}, "Checking files", "7 / 5", 1.0f},  // clamped
      {event::Downloading{"system/drellik.exe", 1536, 1048576}, "Updating system/drellik.exe", "1.5 KB / 1.0 MB",
       1536.0f / 1048576.0f},
      {event::Downloading{"a.pak", 0, 0}, "Updating a.pak", "0 B / 0 B", std::nullopt},
      {event::Downloading{"a.pak", 4096, 4096}, "Updating a.pak", "4.0 KB / 4.0 KB", 1.0f},
      {event::Finished{}, "Ready to play", "", 1.0f},
      {event::Failed{"Cancelled"}, "Failed", "", 0.0f},
  };
  for (const Case& c : cases) {
    const app::ProgressStage stage = app::progress_stage(c.event);
    EXPECT_EQ(stage.title, c.title);
    EXPECT_EQ(stage.detail, c.detail) << c.title;
    // Exact comparison works here because the fractions are representable: 0.5 is, and 1536 /
    // 1048576 is 3 / 2048.
    EXPECT_EQ(stage.fraction, c.fraction) << c.title << " " << c.detail;
  }
}

TEST(ProgressDisplay, FilledSpanOfTheBar) {
  // Determinate: from the left edge; nothing at zero or below epsilon.
  EXPECT_FALSE(app::filled_span(100, 900, 0.0f, 0));
  EXPECT_FALSE(app::filled_span(100, 900, 1e-8f, 0));
  const auto half = app::filled_span(100, 900, 0.5f, 0);
  ASSERT_TRUE(half);
  EXPECT_FLOAT_EQ(half->a, 100);
  EXPECT_FLOAT_EQ(half->b, 500);

  // Indeterminate: a segment of 22 % of the width sweeping once every 1.6 s,
  // from wholly left of the bar to wholly right of it.
  EXPECT_FALSE(app::filled_span(100, 900, std::nullopt, 0.0f));
  const auto middle = app::filled_span(100, 900, std::nullopt, 0.8f);
  ASSERT_TRUE(middle);
  // The segment is 0.22 * 800 = 176 wide and its left end travels from -76 over 800 + 2 * 176 =
  // 1152. At 0.8 s, half a sweep, it starts at 500 and ends at 676, wholly inside the bar.
  EXPECT_NEAR(middle->a, 100 - 176 + 0.5f * (800 + 352), 1e-3);
  EXPECT_NEAR(middle->b - middle->a, 176, 1e-3);
  const auto entering = app::filled_span(100, 900, std::nullopt, 0.16f);
  ASSERT_TRUE(entering);
  // At 0.16 s, a tenth of the sweep, the segment would start at 39.2 and end at 215.2; the part
  // left of the bar is cut off.
  EXPECT_FLOAT_EQ(entering->a, 100);  // cut at the left edge
  const auto again = app::filled_span(100, 900, std::nullopt, 1.6 + 0.8);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->a, middle->a, 1e-2);
  // Still sweeping smoothly after four months of uptime.
  const auto later = app::filled_span(100, 900, std::nullopt, 1.6 * 6'250'000 + 0.8);
  ASSERT_TRUE(later);
  // The time is 10,000,000 s plus half a sweep. A float holds seconds of that size only in whole
  // steps, so the phase within the 1.6 s period has to be taken in double precision or the segment
  // would jump.
  EXPECT_NEAR(later->a, middle->a, 0.5);
}

struct BarFrame {
  std::vector<ui::ShownItem> shown;
  float fill_left = 0, fill_right = 0;  // the orange fill's extent, 0 when none
  size_t sheen_vertices = 0;
  bool repaint = false;
};

// Draws one frame with the bar at x = 50 and 800 wide, so its right end is at 850, and measures it
// from that frame's vertices. The test can still query the same frame with vertices_of until it
// draws another.
BarFrame draw_bar(ImGuiSession& session, const PatchEvent& event) {
  BarFrame result;
  // Discards requests left from earlier frames, so that the repaint flag describes this frame
  // alone.
  ui::take_repaint_request();
  result.shown = session.widget_frame([&] {
    ImGui::SetCursorScreenPos(ImVec2(50, 100));
    app::draw_progress(event, 800);
  });
  result.repaint = ui::take_repaint_request();
  const auto fill = vertices_of(Color32{232, 161, 90, 255});
  if (!fill.empty()) {
    // Starts beyond any real position so that the first vertex sets the minimum; without a fill
    // both ends stay 0.
    result.fill_left = 1e9f;
    for (const ImDrawVert& v : fill) {
      result.fill_left = std::min(result.fill_left, v.pos.x);
      result.fill_right = std::max(result.fill_right, v.pos.x);
    }
  }
  // Only vertices with exactly this colour count. Shades between two vertices are made by the
  // renderer and do not appear in the vertex list.
  result.sheen_vertices = vertices_of(Color32{184, 115, 51, 255}).size();
  return result;
}

TEST(ProgressDisplay, TheFigureIsDrawnWhole) {
  ImGuiSession session;
  const uint64_t tebibyte = 1ull << 40;
  struct Case {
    PatchEvent event;
    const char* figure;
  };
  const Case cases[] = {
      {event::Checking{0, 0}, "0 / 0"},
      {event::Checking{12, 40}, "12 / 40"},
      {event::Downloading{"system/drellik.exe", 1536, 1048576}, "1.5 KB / 1.0 MB"},
      {event::Downloading{"data/world.pak", 1048575, tebibyte}, "1024.0 KB / 1.0 TB"},
      {event::Downloading{"data/world.pak", 2048 * tebibyte, 2048 * tebibyte}, "2048.0 TB / 2048.0 TB"},
  };
  ImFont* mono = ui::font(ui::Face::monospace, 13.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.figure);
    const BarFrame frame = draw_bar(session, c.event);
    const ui::ShownItem* figure = test::find_shown(frame.shown, c.figure);
    ASSERT_NE(figure, nullptr);
    EXPECT_NEAR(figure->max.x, 850, 0.5) << "at the right end of the row";
    // What the draw list holds in the figure's box: every glyph, no ellipsis.
    std::string expected = c.figure;
    // A space leaves no quad in the draw list, so text read back from the vertices cannot contain
    // one.
    std::erase(expected, ' ');
    // The box is widened by 2 on each side so that glyphs reaching slightly past the measured text
    // are still picked up.
    const std::string drawn = test::drawn_text(mono, ImVec2(figure->min.x - 2, figure->min.y - 2),
                                               ImVec2(figure->max.x + 2, figure->max.y + 2));
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(drawn.find("…"), std::string::npos);
  }
}

TEST(ProgressDisplay, BarAndRowFollowTheEvent) {
  ImGuiSession session;

  // Checking 0 of 0: the indeterminate sweep keeps asking for frames.
  BarFrame frame = draw_bar(session, event::Checking{0, 0});
  EXPECT_TRUE(frame.repaint);
  ASSERT_NE(test::find_shown(frame.shown, "Checking files"), nullptr);
  const ui::ShownItem* detail = test::find_shown(frame.shown, "0 / 0");
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(ui::premultiply(detail->colour), ui::palette::muted_text);
  EXPECT_NEAR(detail->max.x, 850, 0.5) << "the figure sits at the right end of the row";

  // Checking 0 of 500: the track only.
  frame = draw_bar(session, event::Checking{0, 500});
  EXPECT_FALSE(frame.repaint);
  // Zero here means that no fill was drawn at all: a real fill would begin at the bar's left end,
  // x = 50.
  EXPECT_EQ(frame.fill_right, 0);
  EXPECT_FALSE(vertices_of(ui::from_straight(58, 61, 66, 140)).empty()) << "the track";

  // 1.5 KB of 1.0 MB: about 0.15 % of the width, too narrow for a sheen.
  frame = draw_bar(session, event::Downloading{"system/drellik.exe", 1536, 1048576});
  EXPECT_FALSE(frame.repaint);
  ASSERT_NE(test::find_shown(frame.shown, "1.5 KB / 1.0 MB"), nullptr);
  EXPECT_NEAR(frame.fill_left, 50, 1.0);
  // 800 * 1536 / 1048576 is about 1.2, so the fill ends near 51.2.
  EXPECT_LT(frame.fill_right, 52);
  EXPECT_EQ(frame.sheen_vertices, 0u);

  // Done equals total: the full bar with its copper sheen.
  frame = draw_bar(session, event::Downloading{"a.pak", 4096, 4096});
  EXPECT_NEAR(frame.fill_left, 50, 1.0);
  EXPECT_NEAR(frame.fill_right, 850, 1.0);
  EXPECT_EQ(frame.sheen_vertices, 2u);

  frame = draw_bar(session, event::Finished{});
  ASSERT_NE(test::find_shown(frame.shown, "Ready to play"), nullptr);
  EXPECT_NEAR(frame.fill_right, 850, 1.0);
  EXPECT_FALSE(frame.repaint);

  // A path longer than the card is cut before the figure, not painted over it.
  const std::string long_path = "data/" + std::string(400, 'p') + ".pak";
  frame = draw_bar(session, event::Downloading{long_path, 1024, 2048});
  // The shown item keeps the whole title even where the painted text is shortened, so it can be
  // found by its full string.
  const ui::ShownItem* title = test::find_shown(frame.shown, "Updating " + long_path);
  const ui::ShownItem* figure = test::find_shown(frame.shown, "1.0 KB / 2.0 KB");
  ASSERT_TRUE(title != nullptr && figure != nullptr);
  EXPECT_LT(title->max.x, figure->min.x);
  float title_right = 0;
  // The item's box alone would not show text painted beyond it. The title's colour differs from
  // the muted one of the figure, so the rightmost vertex in it marks where the title's paint
  // really ends.
  for (const ImDrawVert& v : vertices_of(ui::palette::text)) title_right = std::max(title_right, v.pos.x);
  EXPECT_LT(title_right, figure->min.x);

  frame = draw_bar(session, event::Failed{"network down"});
  ASSERT_NE(test::find_shown(frame.shown, "Failed"), nullptr);
  EXPECT_EQ(test::find_shown(frame.shown, "network down"), nullptr) << "the status line shows the message";
  // A failure leaves the track empty and asks for no frames, unlike the unknown fraction, which
  // would sweep.
  EXPECT_EQ(frame.fill_right, 0);
  EXPECT_FALSE(frame.repaint);
}

}  // namespace
}  // namespace tervane
