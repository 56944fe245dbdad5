#include "app/frame_driver.hpp"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/assets.hpp"
#include "app/toolkit.hpp"
#include "core/config.hpp"
#include "core/log.hpp"

namespace tervane::app {

namespace {

// Frames drawn after an input or a worker event.
constexpr int k_settle_frames = 3;
// Shortest time between two frames (animations, bursts of input).
constexpr double k_frame_interval = 1.0 / 60.0;

void log_font_atlas() {
  int width = 0;
  int height = 0;
  unsigned char* pixels = nullptr;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  log::debug(log::Target::app,
             fmt::format("font atlas for display scale {:g}: {} x {} pixels", ui::display_scale(), width, height));
}

}  // namespace

// The redraw handle given to the state and its workers. It may be called
// from a worker thread after the window is gone (a worker is never joined),
// so it wakes the host only while the driver runs.
struct FrameDriver::Waker {
  explicit Waker(FrameHost& to_wake) : host(to_wake) {}

  void wake() {
    pending.store(true, std::memory_order_release);
    std::lock_guard lock(mutex);
    if (open) host.post_wake();
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  bool take_pending() { return pending.exchange(false, std::memory_order_acq_rel); }

  FrameHost& host;
  std::mutex mutex;
  bool open = true;
  std::atomic<bool> pending{false};
};

FrameDriver::FrameDriver(FrameHost& host, Renderer& renderer)
    : host_(host), renderer_(renderer), waker_(std::make_shared<Waker>(host)) {}

FrameDriver::~FrameDriver() { waker_->close(); }

void FrameDriver::after_frame(std::function<void()> action) { between_frames_.push_back(std::move(action)); }

void FrameDriver::run(AppServices services, WindowCommands& commands, std::chrono::milliseconds shutdown_wait,
                      const std::function<void()>& closed) {
  // The state, built in the toolkit's order: theme and fonts, settings,
  // textures.
  ui::setup_fonts_and_theme(host_.display_scale());
  log_font_atlas();
  LauncherConfig config = LauncherConfig::load();
  reconcile_install_dir(config);
  services.redraw = [waker = waker_] { waker->wake(); };
  app_.emplace(std::move(config), std::move(services));

  follow_display_scale();

  host_.show_window();
  loop(commands);

  // The window disappears at once; a running check is then asked to stop
  // and given a short while to end, so that its part file is left
  // consistent and no worker outlives the process mid-write.
  host_.hide_window();
  waker_->close();
  if (closed) closed();
  app_->shut_down(shutdown_wait);
  app_.reset();
  delete_textures();
}

void FrameDriver::upload_textures(int factor) {
  delete_textures();
  textures_.logo = renderer_.make_texture(logo_texture(factor));
  textures_.backdrop = renderer_.make_texture(backdrop_texture(factor));
  textures_.glass = renderer_.make_texture(glass_texture());
  artwork_factor_ = factor;
}

void FrameDriver::delete_textures() {
  for (ImTextureID* texture : {&textures_.logo, &textures_.backdrop, &textures_.glass}) {
    if (*texture != nullptr) renderer_.free_texture(*texture);
    *texture = nullptr;
  }
}

void FrameDriver::follow_display_scale() {
  const float scale = host_.display_scale();
  ui::set_display_scale(scale);
  const int factor = scale > 1.0f ? 2 : 1;
  if (factor != artwork_factor_) {
    upload_textures(factor);
    log::debug(log::Target::app, fmt::format("display scale {:g}: artwork at {}x", scale, factor));
  }
}

void FrameDriver::loop(WindowCommands& commands) {
  int settle = k_settle_frames;  // the first frames show the window
  bool animating = false;
  bool idle_logged = false;
  double next_frame_at = 0.0;
  while (!host_.closing()) {
    if (settle == 0 && !animating) {
      if (!idle_logged) {
        log::debug(log::Target::app, fmt::format("window idle; {} frames drawn so far", frames_drawn_));
        idle_logged = true;
      }
      host_.pump_events(std::nullopt);
    } else {
      const double wait = next_frame_at - host_.seconds();
      host_.pump_events(wait > 0.0 ? wait : 0.0);
    }
    const bool input = host_.take_input();
    if (waker_->take_pending() || input) settle = k_settle_frames;
    if (host_.closing()) break;
    if (settle == 0 && !animating) continue;
    const double now = host_.seconds();
    if (now < next_frame_at) continue;  // woken early: wait for the rest

    next_frame_at = now + k_frame_interval;
    if (draw_frame(commands)) settle = k_settle_frames;
    idle_logged = false;
    if (settle > 0) --settle;
    animating = ui::take_repaint_request();
    if (run_between_frames()) settle = k_settle_frames;
  }
}

bool FrameDriver::draw_frame(WindowCommands& commands) {
  app_->poll_worker();

  follow_display_scale();
  if (ui::rebuild_fonts_if_needed()) {
    renderer_.rebuild_font_texture();
    log_font_atlas();
  }
  renderer_.begin_frame();
  const std::optional<ImVec2> pixels = host_.new_frame();
  if (!pixels) return false;  // nothing to show; events are still handled
  ImGui::NewFrame();
  draw_screen(*app_, textures_, commands);
  ImGui::Render();
  ImDrawData* draw_data = ImGui::GetDrawData();
  ui::premultiply_draw_data(draw_data);
  renderer_.render(draw_data, *pixels);
  if (renderer_.present() == Presented::device_lost) return replace_device();
  ++frames_drawn_;

  const bool start_enabled = app_->start_enabled();
  if (start_enabled != start_enabled_) {
    start_enabled_ = start_enabled;
    log::debug(log::Target::app, start_enabled ? "\"Start\" enabled" : "\"Start\" disabled");
  }
  return false;
}

// The textures went with the lost device. On a new one they are made again
// as for a new display scale: the artwork uploaded, the font atlas rebuilt.
// Without a new device the window keeps its last picture and still closes.
bool FrameDriver::replace_device() {
  delete_textures();
  artwork_factor_ = 0;
  if (!renderer_.reset_device()) return false;
  renderer_.rebuild_font_texture();
  follow_display_scale();
  return true;
}

// Work that must not happen inside a frame. True when it changed anything the
// next frames should show.
bool FrameDriver::run_between_frames() {
  bool changed = host_.between_frames();
  if (!between_frames_.empty()) {
    // Dialogs: the frame that asked is on screen; a picker blocks here.
    auto actions = std::move(between_frames_);
    between_frames_.clear();
    for (auto& action : actions) action();
    changed = true;
  }
  return changed;
}

void create_imgui_context() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
}

}  // namespace tervane::app
