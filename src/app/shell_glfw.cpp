// The window shell on GLFW 3.3 with an OpenGL 3.0 context and Dear ImGui's
// GLFW and OpenGL 3 backends.
//
// The loop draws only when something happened. Input callbacks and the
// state's redraw handle (which worker threads call after every event) raise a
// flag; a raised flag buys a few frames, because ImGui 1.86 needs two frames
// after the one that saw an input to settle a click or a hover. Animations
// (ui::request_repaint) keep frames coming, paced to 60 per second. With
// nothing to do the loop blocks in glfwWaitEvents and draws nothing.
//
// ImGui 1.86 reads keys as a "down" array, so a key pressed and released
// between two frames would never be seen: the shell holds such a release back
// until a frame has seen the key down. Mouse presses are latched the same way
// by the GLFW backend itself.
//
// Dialogs run between frames: the screen hands "Change…" to after_frame(),
// and the queued actions run once the frame is on screen.
//
// The launcher's textures and font atlas are premultiplied, and so are the
// vertex colours once ui::premultiply_draw_data() has run, so the frame is
// blended with (ONE, ONE_MINUS_SRC_ALPHA) instead of the backend's straight
// alpha blending. The transparent framebuffer then holds premultiplied
// colours, which is what a compositor expects.
#include "app/shell.hpp"

#define GL_GLEXT_PROTOTYPES 1  // glBlendFuncSeparate (OpenGL 1.4) from libGL
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/screen.hpp"
#include "app/toolkit.hpp"
#include "core/config.hpp"
#include "core/log.hpp"

namespace tervane::app {

namespace {

using namespace std::chrono_literals;

constexpr const char* k_title = "tervane Launcher";
constexpr int k_width = 900;
constexpr int k_height = 520;
// Frames drawn after an input or a worker event.
constexpr int k_settle_frames = 3;
// Shortest time between two frames (animations, bursts of input).
constexpr double k_frame_interval = 1.0 / 60.0;
// How long a closing window waits for a running check to end.
constexpr auto k_shutdown_wait = 3000ms;

std::string& last_glfw_error() {
  static std::string text = "no error reported";
  return text;
}

void on_glfw_error(int code, const char* description) {
  last_glfw_error() = fmt::format("{} (GLFW error {:#x})", description ? description : "unknown", code);
  log::debug(log::Target::app, "GLFW: " + last_glfw_error());
}

// The redraw handle given to the state and its workers. It may be called
// from a worker thread after the window is gone (a worker is never joined),
// so it posts only while the window is open.
struct Waker {
  std::mutex mutex;
  bool open = true;
  std::atomic<bool> pending{false};

  void wake() {
    pending.store(true, std::memory_order_release);
    std::lock_guard lock(mutex);
    if (open) glfwPostEmptyEvent();
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

// A texture made from straight or premultiplied RGBA pixels: linear filtering,
// clamped at the edges, no mipmaps.
GLuint upload_texture(const Image& image) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return id;
}

ImTextureID as_texture_id(GLuint id) {
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id));
}

// Switches the renderer to premultiplied-alpha blending. The OpenGL 3 backend
// sets straight-alpha blending when it starts a frame and then leaves the
// blend state alone, so a callback at the head of every draw list switches
// it for everything drawn.
void use_premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {
  glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

void blend_premultiplied(ImDrawData* data) {
  for (int i = 0; i < data->CmdListsCount; ++i) {
    ImVector<ImDrawCmd>& commands = data->CmdLists[i]->CmdBuffer;
    ImDrawCmd command{};
    command.UserCallback = &use_premultiplied_blending;
    if (!commands.empty()) command.ClipRect = commands.front().ClipRect;
    commands.insert(commands.begin(), command);
  }
}

// A client installed from a manifest holds plain files: the manifest carries
// no permissions, so on this system the game's executable arrives without
// execute permission and could never be started. Before a start it gets
// execute permission wherever it has read permission, unless its owner has
// already given it some execute permission. A file that cannot be changed is
// left alone; the start then reports the system's error.
void make_startable(const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(exe, ec);
  if (ec || !fs::is_regular_file(status)) return;
  const fs::perms have = status.permissions();
  const auto any = [have](fs::perms bits) { return (have & bits) != fs::perms::none; };
  if (any(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) return;
  fs::perms add = fs::perms::none;
  if (any(fs::perms::owner_read)) add |= fs::perms::owner_exec;
  if (any(fs::perms::group_read)) add |= fs::perms::group_exec;
  if (any(fs::perms::others_read)) add |= fs::perms::others_exec;
  fs::permissions(exe, add, fs::perm_options::add, ec);
  if (!ec) log::debug(log::Target::app, "gave the game executable execute permission");
}

class Shell final : public WindowCommands {
 public:
  explicit Shell(GLFWwindow* window) : window_(window) {}

  // ---- WindowCommands (called inside a frame by the screen)

  // Moves the window with the pointer while the left button stays down.
  // GLFW 3.3 cannot hand the move to the window manager, so the shell moves
  // the window itself: both the pointer and the window position are asked
  // of the display server at each motion, so the grabbed point stays under
  // the pointer even while the server is still applying the last move.
  void start_move() override {
    if (dragging_) return;
    if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
    glfwGetCursorPos(window_, &grab_x_, &grab_y_);
    dragging_ = true;
  }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  void minimise() override { minimise_requested_ = true; }
  void after_frame(std::function<void()> action) override {
    between_frames_.push_back(std::move(action));
  }

  // ---- the loop

  Status run() {
    glfwSetWindowUserPointer(window_, this);
    glfwSetMouseButtonCallback(window_, &Shell::on_mouse_button);
    glfwSetCursorPosCallback(window_, &Shell::on_cursor_pos);
    glfwSetCursorEnterCallback(window_, &Shell::on_cursor_enter);
    glfwSetScrollCallback(window_, &Shell::on_scroll);
    glfwSetKeyCallback(window_, &Shell::on_key);
    glfwSetCharCallback(window_, &Shell::on_char);
    glfwSetWindowFocusCallback(window_, &Shell::on_focus);
    glfwSetWindowRefreshCallback(window_, &Shell::on_refresh);
    glfwSetWindowIconifyCallback(window_, &Shell::on_iconify);
    glfwSetFramebufferSizeCallback(window_, &Shell::on_framebuffer_size);

    // The state, built in the toolkit's order: theme and fonts, settings,
    // textures.
    ui::setup_fonts_and_theme();
    LauncherConfig config = LauncherConfig::load();
    reconcile_install_dir(config);
    AppServices services = make_default_services();
    services.redraw = [waker = waker_] { waker->wake(); };
    services.pick_folder = &dialogs::pick_folder;
    services.launch_game = [launch = std::move(services.launch_game)](const std::filesystem::path& exe) {
      make_startable(exe);
      return launch(exe);
    };
    app_.emplace(std::move(config), std::move(services));

    const Image logo = logo_texture();
    const Image backdrop = backdrop_texture();
    const Image glass = glass_texture();
    gl_textures_ = {upload_texture(logo), upload_texture(backdrop), upload_texture(glass)};
    textures_.logo = as_texture_id(gl_textures_[0]);
    textures_.backdrop = as_texture_id(gl_textures_[1]);
    textures_.glass = as_texture_id(gl_textures_[2]);

    glfwShowWindow(window_);
    loop();

    // The window disappears at once; a running check is then asked to stop
    // and given a short while to end, so that its part file is left
    // consistent and no worker outlives the process mid-write.
    glfwHideWindow(window_);
    waker_->close();
    app_->shut_down(k_shutdown_wait);
    app_.reset();
    glDeleteTextures(static_cast<GLsizei>(gl_textures_.size()), gl_textures_.data());
    return {};
  }

 private:
  void loop() {
    int settle = k_settle_frames;  // the first frames show the window
    bool animating = false;
    bool idle_logged = false;
    double next_frame_at = 0.0;
    while (glfwWindowShouldClose(window_) == GLFW_FALSE) {
      if (settle == 0 && !animating) {
        if (!idle_logged) {
          log::debug(log::Target::app,
                     fmt::format("window idle; {} frames drawn so far", frames_drawn_));
          idle_logged = true;
        }
        glfwWaitEvents();
      } else {
        const double wait = next_frame_at - glfwGetTime();
        if (wait > 0.0) {
          glfwWaitEventsTimeout(wait);
        } else {
          glfwPollEvents();
        }
      }
      if (take_activity()) settle = k_settle_frames;
      if (glfwWindowShouldClose(window_) != GLFW_FALSE) break;
      if (settle == 0 && !animating) continue;
      const double now = glfwGetTime();
      if (now < next_frame_at) continue;  // woken early: wait for the rest

      next_frame_at = now + k_frame_interval;
      draw_frame();
      idle_logged = false;
      if (settle > 0) --settle;
      animating = ui::take_repaint_request();
      if (run_between_frames()) settle = k_settle_frames;
    }
  }

  void draw_frame() {
    app_->poll_worker();

    if (ui::rebuild_fonts_if_needed()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw_screen(*app_, textures_, *this);
    ImGui::Render();
    ImDrawData* draw_data = ImGui::GetDrawData();
    ui::premultiply_draw_data(draw_data);
    blend_premultiplied(draw_data);

    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);  // the corners stay see-through
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
    glfwSwapBuffers(window_);
    ++frames_drawn_;

    const bool start_enabled = app_->start_enabled();
    if (start_enabled != start_enabled_) {
      start_enabled_ = start_enabled;
      log::debug(log::Target::app, start_enabled ? "\"Start\" enabled" : "\"Start\" disabled");
    }
  }

  // Work that must not happen inside a frame. True when it changed anything
  // the next frames should show.
  bool run_between_frames() {
    bool changed = false;
    // Keys released before a frame saw them down: the frame has seen them
    // now, so their release goes through.
    seen_down_.fill(false);
    if (!held_releases_.empty()) {
      auto releases = std::move(held_releases_);
      held_releases_.clear();
      for (const auto& key : releases) {
        ImGui_ImplGlfw_KeyCallback(window_, key.key, key.scancode, GLFW_RELEASE, key.mods);
      }
      changed = true;
    }
    if (minimise_requested_) {
      minimise_requested_ = false;
      glfwIconifyWindow(window_);
      changed = true;
    }
    if (!between_frames_.empty()) {
      // Dialogs: the frame that asked is on screen; the picker blocks here.
      auto actions = std::move(between_frames_);
      between_frames_.clear();
      for (auto& action : actions) action();
      changed = true;
    }
    return changed;
  }

  bool take_activity() {
    bool any = std::exchange(activity_, false);
    if (waker_->pending.exchange(false, std::memory_order_acq_rel)) any = true;
    return any;
  }

  // ---- GLFW callbacks: forward to ImGui's backend and note the activity.

  static Shell& of(GLFWwindow* window) { return *static_cast<Shell*>(glfwGetWindowUserPointer(window)); }

  static void on_mouse_button(GLFWwindow* window, int button, int action, int mods) {
    Shell& shell = of(window);
    shell.activity_ = true;
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_RELEASE) shell.dragging_ = false;
    ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
  }

  static void on_cursor_pos(GLFWwindow* window, double x, double y) {
    Shell& shell = of(window);
    shell.activity_ = true;
    if (!shell.dragging_) return;
    if (glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      shell.dragging_ = false;
      return;
    }
    int window_x = 0;
    int window_y = 0;
    glfwGetWindowPos(window, &window_x, &window_y);
    glfwGetCursorPos(window, &x, &y);  // now, not when the event was queued
    const int dx = static_cast<int>(x - shell.grab_x_);
    const int dy = static_cast<int>(y - shell.grab_y_);
    if (dx != 0 || dy != 0) glfwSetWindowPos(window, window_x + dx, window_y + dy);
  }

  static void on_cursor_enter(GLFWwindow* window, int entered) {
    of(window).activity_ = true;
    ImGui_ImplGlfw_CursorEnterCallback(window, entered);
  }

  static void on_scroll(GLFWwindow* window, double dx, double dy) {
    of(window).activity_ = true;
    ImGui_ImplGlfw_ScrollCallback(window, dx, dy);
  }

  static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
    Shell& shell = of(window);
    shell.activity_ = true;
    if (key >= 0 && key < static_cast<int>(shell.seen_down_.size())) {
      if (action == GLFW_PRESS) {
        shell.seen_down_[static_cast<size_t>(key)] = true;
      } else if (action == GLFW_RELEASE && shell.seen_down_[static_cast<size_t>(key)]) {
        // Pressed since the last frame: hold the release back until a frame
        // has seen the key down.
        shell.held_releases_.push_back({key, scancode, mods});
        return;
      }
    }
    ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
  }

  static void on_char(GLFWwindow* window, unsigned int c) {
    of(window).activity_ = true;
    ImGui_ImplGlfw_CharCallback(window, c);
  }

  static void on_focus(GLFWwindow* window, int focused) {
    of(window).activity_ = true;
    ImGui_ImplGlfw_WindowFocusCallback(window, focused);
  }

  static void on_refresh(GLFWwindow* window) { of(window).activity_ = true; }
  static void on_iconify(GLFWwindow* window, int) { of(window).activity_ = true; }
  static void on_framebuffer_size(GLFWwindow* window, int, int) { of(window).activity_ = true; }

  struct HeldKey {
    int key;
    int scancode;
    int mods;
  };

  GLFWwindow* window_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::optional<LauncherApp> app_;
  Textures textures_;
  std::array<GLuint, 3> gl_textures_{};

  bool activity_ = false;
  uint64_t frames_drawn_ = 0;
  bool start_enabled_ = false;

  bool dragging_ = false;
  double grab_x_ = 0.0;
  double grab_y_ = 0.0;
  bool minimise_requested_ = false;

  std::array<bool, GLFW_KEY_LAST + 1> seen_down_{};
  std::vector<HeldKey> held_releases_;

  std::vector<std::function<void()>> between_frames_;
};

}  // namespace

Status run_window(const Image& icon) {
  glfwSetErrorCallback(&on_glfw_error);
  if (glfwInit() == GLFW_FALSE) {
    return fail(fmt::format("cannot initialise GLFW: {}", last_glfw_error()));
  }

  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once the state and its textures are ready
  glfwWindowHintString(GLFW_X11_CLASS_NAME, k_title);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "tervane-launcher");
  GLFWwindow* window = glfwCreateWindow(k_width, k_height, k_title, nullptr, nullptr);
  if (window == nullptr) {
    Error error(fmt::format("cannot create the window: {}", last_glfw_error()));
    glfwTerminate();
    return fail(std::move(error));
  }
  GLFWimage glfw_icon{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
  glfwSetWindowIcon(window, 1, &glfw_icon);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no imgui.ini in the player's working folder
  io.LogFilename = nullptr;
  // Arrow keys move the focus between the controls and Space presses the
  // focused one.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

  Status result;
  if (!ImGui_ImplGlfw_InitForOpenGL(window, false)) {
    result = fail("cannot set up the window's input");
  } else {
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
      const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
      result = fail(fmt::format("cannot set up the OpenGL 3 renderer (OpenGL {})",
                                version != nullptr ? version : "unknown"));
    } else {
      Shell shell(window);
      result = shell.run();
      ImGui_ImplOpenGL3_Shutdown();
    }
    ImGui_ImplGlfw_Shutdown();
  }
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return result;
}

}  // namespace tervane::app
