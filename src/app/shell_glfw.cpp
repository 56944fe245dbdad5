// The window shell on GLFW 3.3 with an OpenGL 3.0 context, Dear ImGui's GLFW
// backend and the OpenGL renderer (renderer_opengl.hpp). The frame driver (frame_driver.hpp) decides
// when to draw and draws; this file is the GLFW side: the window, its input
// and its events.
//
// Input callbacks raise a flag that buys the driver a few frames; the state's
// redraw handle wakes glfwWaitEvents with glfwPostEmptyEvent from any thread.
//
// ImGui 1.86 reads keys as a "down" array, so a key pressed and released
// between two frames would never be seen: the shell holds such a release back
// until a frame has seen the key down. Mouse presses are latched the same way
// by the GLFW backend itself.
//
// The transparent framebuffer holds premultiplied colours (the driver draws
// them so), which is what a compositor expects.
#include "app/shell.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/frame_driver.hpp"
#include "app/renderer_opengl.hpp"
#include "app/screen.hpp"
#include "core/log.hpp"

namespace tervane::app {

namespace {

using namespace std::chrono_literals;

constexpr const char* k_title = "tervane Launcher";
constexpr int k_width = 900;
constexpr int k_height = 520;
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

// The window's OpenGL context, which GLFW made current.
class GlfwSurface final : public GlSurface {
 public:
  explicit GlfwSurface(GLFWwindow* window) : window_(window) {}
  void swap_buffers() override { glfwSwapBuffers(window_); }

 private:
  GLFWwindow* window_;
};

class Shell final : public WindowCommands, public FrameHost {
 public:
  Shell(GLFWwindow* window, Renderer& renderer, std::function<void()> closed)
      : window_(window), closed_(std::move(closed)), driver_(*this, renderer) {}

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
  void after_frame(std::function<void()> action) override { driver_.after_frame(std::move(action)); }

  // ---- the window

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
    glfwSetWindowContentScaleCallback(window_, &Shell::on_content_scale);

    AppServices services = make_default_services();
    services.pick_folder = &dialogs::pick_folder;
    services.launch_game = [launch = std::move(services.launch_game)](const std::filesystem::path& exe) {
      make_startable(exe);
      return launch(exe);
    };
    driver_.run(std::move(services), *this, k_shutdown_wait, closed_);
    return {};
  }

 private:
  // ---- FrameHost (the frame driver's view of the window)

  void pump_events(std::optional<double> timeout) override {
    if (!timeout) {
      glfwWaitEvents();
    } else if (*timeout > 0.0) {
      glfwWaitEventsTimeout(*timeout);
    } else {
      glfwPollEvents();
    }
  }
  double seconds() override { return glfwGetTime(); }
  bool closing() override { return glfwWindowShouldClose(window_) != GLFW_FALSE; }
  bool take_input() override { return std::exchange(activity_, false); }

  // ImGui lays the screen out in points: the framebuffer's pixels divided by
  // the content scale. Where window coordinates are pixels (X11), the
  // backend's display size and pointer are converted to points too.
  std::optional<ImVec2> new_frame() override {
    ImGui_ImplGlfw_NewFrame();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    int window_width = 0;
    int window_height = 0;
    glfwGetWindowSize(window_, &window_width, &window_height);
    if (width <= 0 || height <= 0 || window_width <= 0 || window_height <= 0) return std::nullopt;
    const float scale = display_scale();
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 points(static_cast<float>(width) / scale, static_cast<float>(height) / scale);
    const ImVec2 to_points(points.x / static_cast<float>(window_width), points.y / static_cast<float>(window_height));
    io.DisplaySize = points;
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x * to_points.x, io.MousePos.y * to_points.y);
    return ImVec2(static_cast<float>(width), static_cast<float>(height));
  }
  float display_scale() override {
    float x = 1.0f;
    float y = 1.0f;
    glfwGetWindowContentScale(window_, &x, &y);
    return x > 0.0f && std::isfinite(x) ? x : 1.0f;
  }

  bool between_frames() override {
    bool changed = false;
    for (const HeldKey& key : keys_.after_frame()) {
      ImGui_ImplGlfw_KeyCallback(window_, key.key, key.scancode, GLFW_RELEASE, key.mods);
      changed = true;
    }
    if (minimise_requested_) {
      minimise_requested_ = false;
      glfwIconifyWindow(window_);
      changed = true;
    }
    return changed;
  }

  void show_window() override { glfwShowWindow(window_); }
  void hide_window() override { glfwHideWindow(window_); }
  void post_wake() override { glfwPostEmptyEvent(); }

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
    if (key >= 0) {
      const auto slot = static_cast<size_t>(key);
      if (action == GLFW_PRESS) shell.keys_.pressed(slot);
      if (action == GLFW_RELEASE && shell.keys_.hold(slot, {key, scancode, mods})) return;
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
  // The next frame rebuilds the fonts and artwork for the new scale.
  static void on_content_scale(GLFWwindow* window, float, float) { of(window).activity_ = true; }

  struct HeldKey {
    int key;
    int scancode;
    int mods;
  };

  GLFWwindow* window_;
  std::function<void()> closed_;
  FrameDriver driver_;
  bool activity_ = false;

  bool dragging_ = false;
  double grab_x_ = 0.0;
  double grab_y_ = 0.0;
  bool minimise_requested_ = false;

  ReleaseLatch<HeldKey, GLFW_KEY_LAST + 1> keys_;
};

}  // namespace

Status run_window(const Image& icon, std::function<void()> closed, const WindowOptions& /*options*/) {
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
  // 900 x 520 points: on a scaled display the window has as many more pixels.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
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

  create_imgui_context();

  Status result;
  if (!ImGui_ImplGlfw_InitForOpenGL(window, false)) {
    result = fail("cannot set up the window's input");
  } else {
    Result<std::unique_ptr<Renderer>> renderer = make_opengl_renderer(std::make_unique<GlfwSurface>(window));
    if (!renderer) {
      result = fail(std::move(renderer.error()));
    } else {
      Shell shell(window, **renderer, std::move(closed));
      result = shell.run();
      renderer->reset();
    }
    ImGui_ImplGlfw_Shutdown();
  }
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return result;
}

}  // namespace tervane::app
