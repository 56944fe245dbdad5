// The part of the window shell that is the same on every window system: it
// builds the application state and its textures, decides when to draw, draws
// each frame of the screen with premultiplied colours through a Renderer
// (renderer.hpp), and runs the work queued for between frames. A shell
// (shell_glfw.cpp, shell_win32.cpp) owns the window, its renderer and ImGui's
// platform backend, and gives the driver the window system's side through
// FrameHost.
//
// When to draw: input, a worker event (the state's redraw handle wakes the
// loop from any thread) or a window event buys a few frames, because ImGui
// 1.86 needs two frames after the one that saw an input to settle a click or
// a hover; animations (ui::request_repaint) keep frames coming. Frames are
// paced to 60 per second. With nothing to do the loop blocks in the host's
// event wait and draws nothing.
//
// Colours: the launcher's textures and font atlas are premultiplied, and so
// are the vertex colours once ui::premultiply_draw_data() has run; the
// renderer blends them so (renderer.hpp).
#pragma once

#include <imgui.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/renderer.hpp"
#include "app/screen.hpp"

namespace tervane::app {

// What a window system does for the driver. Everything but post_wake() is
// called on the thread that runs the driver.
// Releases of keys and buttons held back until a frame has seen the press: a
// press and its release that both arrive between two frames (a quick tap, or
// a busy system) would otherwise never reach the screen as a click or a key.
// `Event` is the window system's release event, replayed by the shell;
// `Slots` the number of keys and buttons it tracks.
template <typename Event, size_t Slots>
class ReleaseLatch {
 public:
  void pressed(size_t slot) {
    if (slot < Slots) down_[slot] = true;
  }
  // Whether the release of `slot` is held back (its press has not reached a
  // frame yet); a held release comes back from after_frame().
  bool hold(size_t slot, Event release) {
    if (slot >= Slots || !down_[slot]) return false;
    held_.push_back(std::move(release));
    return true;
  }
  // After a frame, which has seen every press: the releases to replay now.
  std::vector<Event> after_frame() {
    down_.fill(false);
    return std::exchange(held_, {});
  }
  // Forgets the held releases `drop` picks (their press was handed elsewhere).
  template <typename Predicate>
  void forget_if(Predicate drop) {
    std::erase_if(held_, drop);
  }

 private:
  std::array<bool, Slots> down_{};
  std::vector<Event> held_;
};

class FrameHost {
 public:
  virtual ~FrameHost() = default;
  // Handles the window system's events: waits for the first one when
  // `timeout` is absent, else waits at most `timeout` seconds (0: handles
  // only those already there).
  virtual void pump_events(std::optional<double> timeout) = 0;
  // Seconds on a steady clock.
  virtual double seconds() = 0;
  // True once the window is to close.
  virtual bool closing() = 0;
  // True when input or a window event arrived since the last call.
  virtual bool take_input() = 0;
  // Starts a frame of ImGui's platform backend (display size in points,
  // pointer, keys). Returns the framebuffer's size in pixels, or nothing when
  // there is nothing to draw (a minimised window).
  virtual std::optional<ImVec2> new_frame() = 0;
  // The display's pixels per point (1 at 96 DPI); it may change while the
  // window is open (moved to another monitor).
  virtual float display_scale() = 0;
  // The window system's own work between frames (held key releases, moves,
  // minimising). True when it changed anything the next frames should show.
  virtual bool between_frames() = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // Wakes pump_events(). Called from any thread, never after the driver's
  // run() has returned.
  virtual void post_wake() = 0;
};

// Creates the Dear ImGui context as both shells use it: no imgui.ini or log
// file in the player's working folder, and keyboard navigation (arrow keys
// move the focus between the controls, Space presses the focused one). The
// shell then sets up its backends; ImGui::DestroyContext ends it.
void create_imgui_context();

class FrameDriver {
 public:
  FrameDriver(FrameHost& host, Renderer& renderer);
  ~FrameDriver();
  FrameDriver(const FrameDriver&) = delete;
  FrameDriver& operator=(const FrameDriver&) = delete;

  // Builds the state in the toolkit's order (theme and fonts, settings with
  // the install folder reconciled, textures) with `services` (the driver
  // sets their redraw handle), shows the window and draws frames until the
  // host says it is closing. Then hides the window, calls `closed`, asks a
  // running check to stop and gives it `shutdown_wait` to end, and drops the
  // state. The ImGui context, its platform backend and the renderer must be
  // set up.
  void run(AppServices services, WindowCommands& commands, std::chrono::milliseconds shutdown_wait,
           const std::function<void()>& closed);

  // Queues `action` to run after the current frame is on screen (dialogs).
  void after_frame(std::function<void()> action);

 private:
  struct Waker;

  void loop(WindowCommands& commands);
  // True when the frame was lost with the graphics device and a new device
  // is ready: the next frame is to be drawn.
  bool draw_frame(WindowCommands& commands);
  bool replace_device();
  bool run_between_frames();
  // The fonts and images for the display's scale: the atlas rasterised at
  // it, the artwork at twice the pixels above 100 %.
  void follow_display_scale();
  void upload_textures(int factor);
  void delete_textures();

  FrameHost& host_;
  Renderer& renderer_;
  std::shared_ptr<Waker> waker_;
  std::optional<LauncherApp> app_;
  Textures textures_;
  int artwork_factor_ = 0;  // 1 or 2: the pixels per point of the uploaded artwork
  std::vector<std::function<void()>> between_frames_;
  uint64_t frames_drawn_ = 0;
  bool start_enabled_ = false;
};

}  // namespace tervane::app
