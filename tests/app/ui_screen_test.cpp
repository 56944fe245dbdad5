// The main screen, headless: the real LauncherApp with fake services (worker,
// folder picker, game launch), drawn into an ImGui context with the real
// fonts; the pointer is moved and pressed between frames as a player would.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/screen.hpp"
#include "app/theme.hpp"
#include "app/toolkit.hpp"
#include "imgui_session.hpp"
#include "support/temp_dir.hpp"

namespace tervane {
namespace {

namespace fs = std::filesystem;
using app::LauncherApp;
using test::ImGuiSession;
using ui::Color32;
using ui::ShownItem;

// Stands in for the real window: each command only adds to its counter, so a test can tell one
// call from several and the app lives on after a close.
struct FakeWindow : app::WindowCommands {
  int moves = 0;
  int closes = 0;
  int minimises = 0;
  void start_move() override { ++moves; }
  void close() override { ++closes; }
  void minimise() override { ++minimises; }
};

// Nothing is sent to a graphics card here, so an id is just a number to recognise in the draw
// commands. The numbers must differ from each other and from the 99 that the session gives the
// font atlas.
ImTextureID texture(intptr_t n) { return reinterpret_cast<ImTextureID>(n); }

// Runs the launcher without a thread, dialog or real clock: the fakes below write to this
// fixture's members, and a test drives them by sending events, moving the clock and drawing
// frames. The fakes hold `this`, so the members they use are declared before the launcher and
// outlive it.
class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file must exist before locate_game_exe looks for it, so that the tests begin with a
    // complete client.
    test::write_file(install / "system" / "drellik.exe", "game");
    LauncherConfig config{install, locate_game_exe(install)};
    app::AppServices services;
    // Starts no worker. It notes the request and keeps the sending end of a new channel, so the
    // test itself plays the worker through send(). A second run replaces the sender of the first.
    services.spawn = [this](fs::path root, CheckMode mode, RedrawHandle, uint64_t) {
      spawned.push_back(mode);
      spawned_roots.push_back(root);
      Channel channel = make_channel();
      sender.emplace(std::move(channel.sender));
      return PatchRun{std::move(channel.receiver), CancelFlag()};
    };
    // Answers with no folder, as a dismissed dialog would; tests only count how often it was
    // asked.
    services.pick_folder = [this](std::string_view, const fs::path&) {
      ++picks;
      return std::optional<fs::path>();
    };
    // The path is noted before launch_error is looked at, so a refused launch is in `launched`
    // too.
    services.launch_game = [this](const fs::path& exe) -> Status {
      launched.push_back(exe);
      if (launch_error) return fail(*launch_error);
      return {};
    };
    services.relocate = [](const fs::path&) -> Result<Relocation> { return relocation::AlreadyThere{}; };
    services.own_file_name = [] { return fs::path("tervane-launcher"); };
    services.save_config = [](const LauncherConfig&) -> Status { return {}; };
    // Reads the member at each call, so a test moves time on by changing `clock`; it stands still
    // otherwise.
    services.now = [this] { return clock; };
    launcher = std::make_unique<LauncherApp>(std::move(config), std::move(services));
  }

  // Polls before drawing, so events sent since the last frame already show in this one.
  std::vector<ShownItem> frame() {
    return session.frame([&] {
      launcher->poll_worker();
      app::draw_screen(*launcher, textures, window);
    });
  }

  // The result points into `items`, which must outlive it. A missing label fails the test but
  // gives back an empty item, so the caller can go on without a null check.
  const ShownItem& shown(const std::vector<ShownItem>& items, std::string_view label) {
    const ShownItem* item = test::find_shown(items, label);
    if (item == nullptr) {
      ADD_FAILURE() << "\"" << label << "\" is not on the screen";
      static const ShownItem none;
      return none;
    }
    return *item;
  }

  // Draws a frame first to learn where the label is now, then clicks its centre. The pointer is
  // taken off the screen afterwards, so that no hover is left over for the next step. A disabled
  // control is clicked just the same.
  void click(std::string_view label) {
    const std::vector<ShownItem> items = frame();
    session.click(test::centre_of(shown(items, label)), [&] { frame(); });
    session.move_to(ImVec2(-100, -100));
    frame();
  }

  // Needs a run to have been started, since `sender` is empty until the first spawn. The event
  // takes effect at the next frame(), which polls the channel.
  void send(PatchEvent event) { sender->send(std::move(event)); }

  // A System check that has finished and been verified.
  void verified_check() {
    launcher->start_check(CheckMode::System);
    send(event::Finished{});
    frame();
    ASSERT_EQ(launcher->check_state, app::CheckState::Verified);
  }

  // Declared before `install`, whose initial value is built from it.
  test::TempDir dir;
  fs::path install = dir / "game";
  std::vector<CheckMode> spawned;
  std::vector<fs::path> spawned_roots;
  std::optional<EventSender> sender;
  int picks = 0;
  std::vector<fs::path> launched;
  std::optional<std::string> launch_error;
  std::chrono::steady_clock::time_point clock{};
  std::unique_ptr<LauncherApp> launcher;
  ImGuiSession session;
  FakeWindow window;
  app::Textures textures{texture(1), texture(2), texture(3)};
};

TEST_F(Screen, ControlsFollowTheState) {
  struct Expected {
    const char* state;
    bool row;  // Check, Full Check and Start present
    bool start_enabled;
    bool cancel;
    bool change_enabled;
  };
  // Draws one frame and compares its controls with the expected row. The calls below share one
  // launcher, so each state grows out of the one before and their order matters.
  auto expect = [&](const Expected& e) {
    SCOPED_TRACE(e.state);
    const auto items = frame();
    for (const char* label : {"Check", "Full Check", "Start"}) {
      EXPECT_EQ(test::find_shown(items, label) != nullptr, e.row) << label;
    }
    // Looked up only when the row should be there, because shown() reports a missing label as a
    // failure.
    if (e.row) {
      EXPECT_TRUE(shown(items, "Check").enabled);
      EXPECT_TRUE(shown(items, "Full Check").enabled);
      EXPECT_EQ(shown(items, "Start").enabled, e.start_enabled);
    }
    EXPECT_EQ(test::find_shown(items, "Cancel") != nullptr, e.cancel);
    EXPECT_EQ(shown(items, "Change…").enabled, e.change_enabled);
    EXPECT_NE(test::find_shown(items, "INSTALL FOLDER"), nullptr);
    EXPECT_NE(test::find_shown(items, "×"), nullptr);
    EXPECT_NE(test::find_shown(items, "—"), nullptr);
  };

  // At start-up, even with a complete client, Start waits for a check.
  expect({"first run", true, false, false, true});
  launcher->start_check(CheckMode::Full);
  expect({"started", false, false, true, false});
  send(event::Checking{3, 10});
  expect({"checking", false, false, true, false});
  send(event::Downloading{"system/drellik.exe", 10, 20});
  expect({"downloading", false, false, true, false});
  send(event::Finished{});
  expect({"verified", true, true, false, true});
  // No new check is run here: a verified result alone is not enough, and Start goes off as soon as
  // a frame finds the executable gone.
  fs::remove(install / "system" / "drellik.exe");
  expect({"executable deleted", true, false, false, true});
  launcher->start_check(CheckMode::System);
  send(event::Failed{"requesting https://example.invalid/: no route"});
  expect({"failed", true, false, false, true});
}

TEST_F(Screen, EachControlCallsItsOperation) {
  click("Check");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], CheckMode::System);
  EXPECT_EQ(spawned_roots[0], install);
  EXPECT_TRUE(launcher->run_active());

  // Change… is greyed during the run.
  click("Change…");
  EXPECT_EQ(picks, 0);

  click("Cancel");
  // Cancelling sets the flag and drops the state to Unverified at once, before the worker has
  // answered.
  EXPECT_TRUE(launcher->cancel.is_set());
  EXPECT_EQ(launcher->check_state, app::CheckState::Unverified);
  // The fake worker does not watch the flag, so the test sends the event that ends the run; the
  // next click needs the row of buttons back.
  send(event::Failed{"Cancelled"});
  frame();

  click("Full Check");
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[1], CheckMode::Full);
  send(event::Finished{});
  frame();

  click("Start");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], install / "system" / "drellik.exe");
  EXPECT_EQ(spawned.size(), 2u) << "one click, one operation";

  click("Change…");
  EXPECT_EQ(picks, 1);

  EXPECT_EQ(window.closes, 0);
  click("×");
  EXPECT_EQ(window.closes, 1);
  EXPECT_EQ(window.minimises, 0);
  click("—");
  EXPECT_EQ(window.minimises, 1);
  EXPECT_EQ(window.moves, 0) << "clicks are not drags";
}

TEST_F(Screen, CloseWorksDuringARunWithoutCancellingIt) {
  launcher->start_check(CheckMode::System);
  click("×");
  EXPECT_EQ(window.closes, 1);
  EXPECT_FALSE(launcher->cancel.is_set());
}

TEST_F(Screen, DraggingTheTitleStripMovesTheWindowButNotFromAButton) {
  // The pointer rests on the start point for a frame before the press, then goes 40 points right
  // and 15 down in five drawn steps. A move started on every frame instead of once would show in
  // the counter.
  auto drag = [&](ImVec2 from) {
    session.move_to(from);
    frame();
    session.press();
    frame();
    for (int i = 1; i <= 5; ++i) {
      session.move_to(ImVec2(from.x + 8.0f * i, from.y + 3.0f * i));
      frame();
    }
    session.release();
    frame();
  };
  drag(ImVec2(300, 20));
  EXPECT_EQ(window.moves, 1) << "one move per drag";
  drag(ImVec2(450, 5));
  EXPECT_EQ(window.moves, 2);

  const auto items = frame();
  drag(test::centre_of(shown(items, "×")));
  drag(test::centre_of(shown(items, "—")));
  EXPECT_EQ(window.moves, 2);
  EXPECT_EQ(window.closes, 0) << "the pointer left the button before the release";
  drag(ImVec2(450, 200));  // below the strip
  EXPECT_EQ(window.moves, 2);
}

TEST_F(Screen, StatusLineColour) {
  // Returns a copy, because the frame's items are gone when the lambda ends. The result is empty
  // both when there is no status and when its text was not drawn.
  auto status_item = [&]() -> std::optional<ShownItem> {
    const auto items = frame();
    const ShownItem* item = launcher->status ? test::find_shown(items, *launcher->status) : nullptr;
    if (item == nullptr) return std::nullopt;
    return *item;
  };
  EXPECT_FALSE(status_item());

  launcher->start_check(CheckMode::System);
  send(event::Failed{"requesting https://example.invalid/manifest.json: could not connect"});
  const std::optional<ShownItem> failed = status_item();
  ASSERT_TRUE(failed);
  // The palette's colours are already multiplied by their alpha, so the recorded colour is brought
  // to that form before the two are compared.
  EXPECT_EQ(ui::premultiply(failed->colour), ui::palette::error_text);
  EXPECT_NEAR(failed->max.y - failed->min.y, 20.0f, 0.01f);

  verified_check();
  const std::optional<ShownItem> complete = status_item();
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->label, "System check complete.");
  EXPECT_EQ(ui::premultiply(complete->colour), ui::palette::muted_text);

  // A refused launch after a good check: muted, and Start stays enabled.
  launch_error = "Launch cancelled — the game needs permission to start.";
  click("Start");
  const std::optional<ShownItem> refused = status_item();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->label, "Launch cancelled — the game needs permission to start.");
  EXPECT_EQ(ui::premultiply(refused->colour), ui::palette::muted_text);
  EXPECT_TRUE(shown(frame(), "Start").enabled);
}

TEST_F(Screen, SpeedAndTimeLeftFillTheStatusLineDuringADownload) {
  const uint64_t mib = 1 << 20;
  launcher->start_check(CheckMode::Full);
  // Each step adds 3 MiB in half a second, which is 6 MiB/s. The last one stands at 12 of 600 MiB,
  // so 588 / 6 = 98 seconds remain, shown as 2 minutes. The clock moves before the frame, so that
  // the poll sees the new time with the new figure.
  for (uint64_t i = 0; i <= 4; ++i) {
    clock += std::chrono::milliseconds(500);
    send(event::Downloading{"data/world.pak", i * 3 * mib, 600 * mib});
    frame();
  }
  const auto items = frame();
  const ShownItem& line = shown(items, "6.0 MB/s · 2 min left");
  EXPECT_EQ(ui::premultiply(line.colour), ui::palette::muted_text);
  EXPECT_NEAR(line.max.y - line.min.y, 20.0f, 0.01f) << "in the status line";
  EXPECT_GT(line.min.y, shown(items, "Cancel").max.y) << "under the button";
  // The row above still shows the file and the figure.
  EXPECT_NE(test::find_shown(items, "Updating data/world.pak"), nullptr);
  EXPECT_NE(test::find_shown(items, "12.0 MB / 600.0 MB"), nullptr);

  // Once the run has ended, the line has the outcome.
  send(event::Failed{"network down"});
  const auto after = frame();
  EXPECT_EQ(test::find_shown(after, "6.0 MB/s · 2 min left"), nullptr);
  EXPECT_NE(test::find_shown(after, "network down"), nullptr);
}

TEST_F(Screen, LayoutOfTheCard) {
  auto items = frame();
  // The row of three is centred in the card: (800 - 490) / 2 from its left.
  const ShownItem& check = shown(items, "Check");
  // The card runs from 50 to 850. Its row is 140 + 10 + 140 + 10 + 190 = 490 wide, which puts the
  // buttons at 205, 355 and 505.
  EXPECT_FLOAT_EQ(check.min.x, 50 + 155);
  EXPECT_FLOAT_EQ(check.max.x - check.min.x, 140);
  EXPECT_FLOAT_EQ(check.max.y - check.min.y, 46);
  EXPECT_FLOAT_EQ(shown(items, "Full Check").min.x, 50 + 155 + 150);
  const ShownItem& start = shown(items, "Start");
  EXPECT_FLOAT_EQ(start.min.x, 50 + 155 + 300);
  EXPECT_FLOAT_EQ(start.max.x - start.min.x, 190);
  // Copied out as a number, because `check` and `start` point into `items` and are no longer valid
  // once the next frame is assigned to it.
  const float row_y = check.min.y;
  EXPECT_FLOAT_EQ(shown(items, "Change…").max.x, 850);

  // During a run Cancel sits centred where the row was: the progress display
  // takes exactly the room the empty card kept for it.
  launcher->start_check(CheckMode::System);
  items = frame();
  const ShownItem& cancel = shown(items, "Cancel");
  EXPECT_FLOAT_EQ(cancel.min.x, 50 + 330);
  EXPECT_FLOAT_EQ(cancel.min.y, row_y);
  EXPECT_NE(test::find_shown(items, "Connecting"), nullptr);

  // The three textures: backdrop, logo, and the card's glass behind it all.
  std::vector<ImTextureID> drawn;
  ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer) {
      // Text and plain shapes use the font atlas, so leaving its id out keeps just the images, in
      // drawing order.
      if (cmd.ElemCount > 0 && cmd.TextureId != ImGui::GetIO().Fonts->TexID) drawn.push_back(cmd.TextureId);
    }
  }
  EXPECT_EQ(drawn, (std::vector<ImTextureID>{texture(2), texture(1), texture(3)}))
      << "backdrop, logo, then the card's glass before its contents";
}

TEST_F(Screen, NarrowCardStartsTheRowAtItsLeftEdge) {
  ImGui::GetIO().DisplaySize = ImVec2(500, 520);  // a card 400 points wide inside
  const auto items = frame();
  // The row needs 490 points and the card has 400. Centring would start it at (400 - 490) / 2 =
  // -45, left of the card, so the offset stops at zero.
  EXPECT_FLOAT_EQ(shown(items, "Check").min.x, 50);
  EXPECT_FLOAT_EQ(shown(items, "Full Check").min.x, 200);
}

TEST_F(Screen, LongFolderAndStatusStayOnOneLine) {
  const std::string long_name(300, 'x');
  launcher->config.install_dir = install / long_name;
  launcher->status = "Selected folder changed; check it again. " + std::string(200, 'y');
  const auto items = frame();
  // The item is recorded under its whole text even though the drawn line is cut short, so the full
  // path finds it.
  const ShownItem& folder = shown(items, (install / long_name).string());
  EXPECT_FLOAT_EQ(folder.max.x, 850);
  const ShownItem& status = shown(items, *launcher->status);
  EXPECT_FLOAT_EQ(status.max.x, 850);

  // No glyph of the two texts is drawn beyond the card's inner edge, and the
  // folder line ends in the ellipsis.
  ImDrawData* data = ImGui::GetDrawData();
  float rightmost = 0;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      const bool in_folder = v.pos.y > folder.min.y && v.pos.y < folder.max.y;
      const bool in_status = v.pos.y > status.min.y && v.pos.y < status.max.y;
      // The band reaches ten points past the card on both sides, so a glyph that runs just over
      // the edge at 850 is still counted.
      if ((in_folder || in_status) && v.pos.x > 40 && v.pos.x < 860) rightmost = std::max(rightmost, v.pos.x);
    }
  }
  EXPECT_LE(rightmost, 850.5f);
  // 0x2026 is the single character "…", so the font has a real ellipsis to end a cut line with.
  EXPECT_EQ(ui::font(ui::Face::monospace, 13.0f)->EllipsisChar, 0x2026);
}

// Vertices of the last frame in `colour` (as the renderer receives it) that
// lie within `margin` of the item's rectangle.
size_t vertices_near(const ShownItem& item, Color32 colour, float margin) {
  size_t count = 0;
  ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      // The edges count as inside, and the colour must match exactly, so the transparent outer
      // vertices of smoothed edges are left out.
      if (v.pos.x >= item.min.x - margin && v.pos.x <= item.max.x + margin && v.pos.y >= item.min.y - margin &&
          v.pos.y <= item.max.y + margin && ui::premultiply(v.col) == colour) {
        ++count;
      }
    }
  }
  return count;
}

TEST_F(Screen, TitleButtonBordersFollowHoverAndPress) {
  // A copy, not a reference: the vector returned by frame() is gone at the end of this statement.
  const ShownItem close = shown(frame(), "×");
  EXPECT_GT(vertices_near(close, ui::palette::cream(40), 0), 0u) << "at rest";
  session.move_to(test::centre_of(close));
  frame();
  EXPECT_GT(vertices_near(close, ui::palette::cream(90), 0), 0u) << "hovered";
  // The resting colour must be gone, which shows that the border changes colour and is not drawn
  // over the old one.
  EXPECT_EQ(vertices_near(close, ui::palette::cream(40), 0), 0u);
  session.press();
  frame();
  EXPECT_GT(vertices_near(close, ui::palette::cream(120), 0), 0u) << "pressed";
  EXPECT_EQ(vertices_near(close, ui::palette::cream(90), 0), 0u);
  session.move_to(ImVec2(450, 300));  // released away from it: no click
  frame();
  session.release();
  frame();
  EXPECT_EQ(window.closes, 0);
}

TEST_F(Screen, KeyboardFocusIsMarked) {
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // KeyMap gives the place in KeysDown where ImGui looks for a key. The numbers are free choices,
  // but the loop below must press the same index, 1, for Down.
  io.KeyMap[ImGuiKey_DownArrow] = 1;
  io.KeyMap[ImGuiKey_Space] = 2;  // keyboard navigation needs it mapped
  session.move_to(ImVec2(-100, -100));
  auto items = frame();
  for (const char* label : {"Check", "Full Check", "Start", "Change…"}) {
    EXPECT_EQ(vertices_near(shown(items, label), ui::palette::accent, 6), 0u) << label << ": no focus yet";
  }
  // Down moves the focus from the title strip through "Change…" and "Check"
  // to "Full Check".
  for (int i = 0; i < 3; ++i) {
    // Down for one frame and up for the next, so each round is one key press and moves the focus
    // one step.
    io.KeysDown[1] = true;
    frame();
    io.KeysDown[1] = false;
    items = frame();
  }
  const ShownItem& full = shown(items, "Full Check");
  EXPECT_GT(vertices_near(full, ui::palette::accent, 6), 0u) << "the focused button has its mark";
  // It surrounds the button: there are parts of it beyond each side.
  float left = 1e9f, right = -1e9f, top = 1e9f, bottom = -1e9f;
  ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      if (ui::premultiply(v.col) != ui::palette::accent || v.pos.x < full.min.x - 6 || v.pos.x > full.max.x + 6)
        continue;
      left = std::min(left, v.pos.x);
      right = std::max(right, v.pos.x);
      top = std::min(top, v.pos.y);
      bottom = std::max(bottom, v.pos.y);
    }
  }
  EXPECT_LT(left, full.min.x - 2);
  EXPECT_GT(right, full.max.x + 2);
  EXPECT_LT(top, full.min.y - 2);
  EXPECT_GT(bottom, full.max.y + 2);
  // No margin here: "Check" ends at 345 and "Full Check" starts at 355, so a mark reaching 6
  // points out to 349 would fall within 6 points of "Check" as well.
  EXPECT_EQ(vertices_near(shown(items, "Check"), ui::palette::accent, 0), 0u);
  EXPECT_EQ(vertices_near(shown(items, "Change…"), ui::palette::accent, 6), 0u);
}

TEST_F(Screen, CloseButtonHighlightFadesInAndOut) {
  // The highlight at full strength. Alpha shrinks with the other channels: 255 * 0.22 = 56.1, kept
  // as 56. The search below finds only this exact colour, so a half-faded highlight counts as not
  // drawn.
  const Color32 full_highlight = ui::scale(ui::palette::error_text, 0.22f);
  ASSERT_EQ(full_highlight, (Color32{49, 24, 24, 56}));
  auto highlight_drawn = [&] {
    ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
      for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
        if (ui::premultiply(v.col) == full_highlight) return true;
      }
    }
    return false;
  };
  const auto items = frame();
  EXPECT_FALSE(highlight_drawn());
  session.move_to(test::centre_of(shown(items, "×")));
  frame();
  EXPECT_FALSE(highlight_drawn()) << "it fades in";
  // Eight frames last 8 / 60 = 0.133 s, just over the 0.12 s of the fade; seven would be too few.
  for (int i = 0; i < 8; ++i) frame();  // 0.12 s at 60 frames a second
  EXPECT_TRUE(highlight_drawn());
  session.move_to(ImVec2(450, 300));
  for (int i = 0; i < 8; ++i) frame();
  // Discards requests made during the fade, so that the last check speaks only for the one idle
  // frame that follows.
  ui::take_repaint_request();
  frame();
  EXPECT_FALSE(highlight_drawn());
  EXPECT_FALSE(ui::take_repaint_request()) << "an idle screen asks for no frames";
}

}  // namespace
}  // namespace tervane
