// The window shell on Win32 with Dear ImGui's Win32 backend, drawn by
// Direct3D 11 or OpenGL 3 (renderer_win32.hpp says which).
//
// The window is a borderless popup of 900 x 520 points with a minimise box
// (so the taskbar can minimise and restore it), rounded by a window region
// that follows the backdrop's painted corners. Its points are scaled by the
// monitor's DPI (the manifest asks for per-monitor awareness): ImGui lays the
// screen out in points, and the renderer draws it at the pixel scale through
// DisplayFramebufferScale.
//
// The frame driver (frame_driver.hpp) decides when to draw and draws, as on
// Linux; this file is the Win32 side: the window, its input and its
// messages. Input buys the driver a few frames; the state's redraw
// handle wakes GetMessageW with a message posted from any thread.
//
// ImGui 1.86 reads the mouse buttons and keys as "down" arrays, and its Win32
// backend latches neither: a press and release between two frames would never
// be seen. The shell holds such a release back until a frame has seen the
// button or key down.
//
// Dialogs and the system move of the window run between frames: each of them
// runs a modal loop of its own, which must not start inside a frame.
#include "app/shell.hpp"

#include <windows.h>
#include <windowsx.h>

#include <backends/imgui_impl_win32.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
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
#include "app/renderer_win32.hpp"
#include "app/screen.hpp"
#include "build_info.hpp"
#include "core/launch.hpp"

// Declared by the backend's header only inside "#if 0", to keep <windows.h>
// out of it.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

namespace tervane::app {

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* k_class_name = L"tervane.Launcher";
constexpr const wchar_t* k_title = L"tervane Launcher";
constexpr int k_width = 900;  // points
constexpr int k_height = 520;
// The backdrop's painted corner radius, in points.
constexpr int k_corner_radius = 16;
// How long a closing window waits for a running check to end.
constexpr auto k_shutdown_wait = 3000ms;
// Posted by the redraw handle; carries nothing.
constexpr UINT k_wake_message = WM_APP + 1;

std::string last_error_text(const char* what) {
  return fmt::format("{} (error {})", what, static_cast<unsigned long>(GetLastError()));
}

// The window's DPI scale (1 at 96 DPI). GetDpiForWindow exists from Windows
// 10 1607 on; older systems and Wine without it count as 96 DPI.
float dpi_scale(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = get_dpi != nullptr ? get_dpi(window) : 0;
  return dpi > 0 ? static_cast<float>(dpi) / 96.0f : 1.0f;
}

int to_pixels(int points, float scale) { return static_cast<int>(std::lround(static_cast<float>(points) * scale)); }

// Cuts the window to the backdrop's rounded rectangle.
void round_corners(HWND window, int width, int height, float scale) {
  const int diameter = to_pixels(2 * k_corner_radius, scale);
  HRGN region = CreateRoundRectRgn(0, 0, width + 1, height + 1, diameter, diameter);
  if (region != nullptr && SetWindowRgn(window, region, TRUE) == 0) DeleteObject(region);
}

// The icon group 1 of the executable at the given size, else one made from
// the embedded RGBA image.
HICON load_icon(HINSTANCE instance, int size, const Image& fallback) {
  if (auto* icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0))) {
    return icon;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = fallback.width;
  header.bV5Height = -fallback.height;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  for (size_t i = 0; i + 3 < fallback.rgba.size(); i += 4) {  // RGBA to BGRA
    out[i] = fallback.rgba[i + 2];
    out[i + 1] = fallback.rgba[i + 1];
    out[i + 2] = fallback.rgba[i];
    out[i + 3] = fallback.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(fallback.width, fallback.height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(colour);
  DeleteObject(mask);
  return icon;
}

class Shell final : public WindowCommands, public FrameHost {
 public:
  Shell(HWND window, Renderer& renderer, std::function<void()> closed)
      : window_(window), closed_(std::move(closed)), driver_(*this, renderer) {}

  // ---- WindowCommands (called inside a frame by the screen)

  // The system move starts after the frame: it runs a modal loop until the
  // button is released.
  void start_move() override { move_requested_ = true; }
  void close() override { should_close_ = true; }
  void minimise() override { minimise_requested_ = true; }
  void after_frame(std::function<void()> action) override { driver_.after_frame(std::move(action)); }

  // ---- the window

  Status run() {
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    scale_ = dpi_scale(window_);
    RECT client{};
    GetClientRect(window_, &client);
    round_corners(window_, client.right - client.left, client.bottom - client.top, scale_);

    AppServices services = make_default_services();
    services.pick_folder = &dialogs::pick_folder;
    // The shell's prompts on starting the game belong to this window.
    services.launch_game = [window = window_](const std::filesystem::path& game_exe) {
      return launch_game(game_exe, build::server_address, reinterpret_cast<std::uintptr_t>(window));
    };
    driver_.run(std::move(services), *this, k_shutdown_wait, closed_);
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    return {};
  }

  // ---- messages

  static LRESULT CALLBACK window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* shell = reinterpret_cast<Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (shell != nullptr) {
      if (auto handled = shell->handle(msg, wparam, lparam)) return *handled;
    }
    if (ImGui::GetCurrentContext() != nullptr && ImGui_ImplWin32_WndProcHandler(window, msg, wparam, lparam) != 0) {
      return 1;
    }
    switch (msg) {
      case WM_CLOSE:
        // Closed from the taskbar or with Alt+F4: the loop ends and tears the
        // window down itself.
        if (shell != nullptr) shell->should_close_ = true;
        return 0;
      case WM_DESTROY:
        return 0;
      default:
        return DefWindowProcW(window, msg, wparam, lparam);
    }
  }

 private:
  // The shell's own handling before ImGui's backend; a value when the message
  // is fully handled.
  std::optional<LRESULT> handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case k_wake_message:
        return 0;  // the frame driver notes the wake-up itself
      case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(window_, &paint);
        EndPaint(window_, &paint);
        activity_ = true;
        return 0;
      }
      case WM_ERASEBKGND:
        return 1;  // the frame covers everything
      case WM_DPICHANGED: {
        scale_ = static_cast<float>(HIWORD(wparam)) / 96.0f;
        const auto* rect = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window_, nullptr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        activity_ = true;
        return 0;
      }
      case WM_SIZE:
        if (wparam != SIZE_MINIMIZED) round_corners(window_, LOWORD(lparam), HIWORD(lparam), scale_);
        activity_ = true;
        return std::nullopt;
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONDBLCLK:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONDBLCLK:
        activity_ = true;
        releases_.pressed(mouse_slot(msg));
        return std::nullopt;
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
      case WM_MBUTTONUP:
        activity_ = true;
        if (releases_.hold(mouse_slot(msg), {msg, wparam, lparam})) return 0;
        return std::nullopt;
      case WM_KEYDOWN:
      case WM_SYSKEYDOWN:
        activity_ = true;
        if (wparam < 256) releases_.pressed(key_slot(wparam));
        return std::nullopt;
      case WM_KEYUP:
      case WM_SYSKEYUP:
        activity_ = true;
        if (wparam < 256 && releases_.hold(key_slot(wparam), {msg, wparam, lparam})) return 0;
        return std::nullopt;
      case WM_MOUSEMOVE:
      case WM_MOUSELEAVE:
      case WM_MOUSEWHEEL:
      case WM_MOUSEHWHEEL:
      case WM_CHAR:
      case WM_SETFOCUS:
      case WM_KILLFOCUS:
      case WM_ACTIVATE:
      case WM_SHOWWINDOW:
        activity_ = true;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // Slots of the release latch: 256 virtual keys, then the three mouse buttons.
  static size_t key_slot(WPARAM key) { return static_cast<size_t>(key); }
  static size_t mouse_slot(UINT msg) {
    switch (msg) {
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
      case WM_LBUTTONUP:
        return 256;
      case WM_RBUTTONDOWN:
      case WM_RBUTTONDBLCLK:
      case WM_RBUTTONUP:
        return 257;
      default:
        return 258;
    }
  }

  // ---- FrameHost (the frame driver's view of the window)

  void pump_events(std::optional<double> timeout) override {
    MSG message;
    if (!timeout) {
      if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
        should_close_ = true;
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    } else if (*timeout > 0.0) {
      const auto wait_ms = static_cast<DWORD>(std::ceil(*timeout * 1000.0));
      MsgWaitForMultipleObjectsEx(0, nullptr, wait_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      if (message.message == WM_QUIT) {
        should_close_ = true;
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  double seconds() override { return static_cast<double>(GetTickCount64()) / 1000.0; }
  bool closing() override { return should_close_; }
  bool take_input() override { return std::exchange(activity_, false); }

  // Display size and pointer in points, the framebuffer in pixels.
  std::optional<ImVec2> new_frame() override {
    if (IsIconic(window_) != FALSE) return std::nullopt;
    ImGui_ImplWin32_NewFrame();  // display size and pointer in pixels
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 pixels = io.DisplaySize;
    io.DisplaySize = ImVec2(pixels.x / scale_, pixels.y / scale_);
    io.DisplayFramebufferScale = ImVec2(scale_, scale_);
    if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / scale_, io.MousePos.y / scale_);
    return pixels;
  }
  float display_scale() override { return scale_; }

  bool between_frames() override {
    bool changed = false;
    for (const HeldMessage& held : releases_.after_frame()) {
      ImGui_ImplWin32_WndProcHandler(window_, held.msg, held.wparam, held.lparam);
      changed = true;
    }
    if (move_requested_) {
      move_requested_ = false;
      system_move();
      changed = true;
    }
    if (minimise_requested_) {
      minimise_requested_ = false;
      ShowWindow(window_, SW_MINIMIZE);
      changed = true;
    }
    return changed;
  }

  void show_window() override {
    ShowWindow(window_, SW_SHOWNORMAL);
    SetForegroundWindow(window_);
  }
  void hide_window() override { ShowWindow(window_, SW_HIDE); }
  void post_wake() override { PostMessageW(window_, k_wake_message, 0, 0); }

  // Hands the drag to the system, as a drag of a title bar: it moves the
  // window (with the system's snapping) until the button is released. The
  // move starts from the point where the button went down, so the pointer's
  // motion before the system took over moves the window too and the grabbed
  // point stays under the pointer. ImGui never sees the release, so it is
  // told here.
  void system_move() {
    const int primary = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
    if ((GetAsyncKeyState(primary) & 0x8000) == 0) return;  // released already
    ImGuiIO& io = ImGui::GetIO();
    POINT grabbed{static_cast<LONG>(std::lround(io.MouseClickedPos[0].x * scale_)),
                  static_cast<LONG>(std::lround(io.MouseClickedPos[0].y * scale_))};
    ClientToScreen(window_, &grabbed);
    ReleaseCapture();
    SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(grabbed.x, grabbed.y));
    io.MouseDown[0] = false;
    releases_.forget_if([](const HeldMessage& held) { return held.msg == WM_LBUTTONUP; });
  }

  struct HeldMessage {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
  };

  HWND window_;
  std::function<void()> closed_;
  FrameDriver driver_;
  float scale_ = 1.0f;

  bool activity_ = false;
  bool should_close_ = false;

  bool move_requested_ = false;
  bool minimise_requested_ = false;

  // Slots: 256 virtual keys, then the three mouse buttons.
  ReleaseLatch<HeldMessage, 259> releases_;
};

// The window, centred on the work area of the primary monitor and sized for
// its DPI; hidden until the state is ready.
HWND create_window(HINSTANCE instance, const Image& icon) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_OWNDC;  // one device context for the window's life, as WGL wants
  window_class.lpfnWndProc = &Shell::window_proc;
  window_class.hInstance = instance;
  window_class.hIcon = load_icon(instance, GetSystemMetrics(SM_CXICON), icon);
  window_class.hIconSm = load_icon(instance, GetSystemMetrics(SM_CXSMICON), icon);
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = k_class_name;
  if (RegisterClassExW(&window_class) == 0) return nullptr;

  RECT work{0, 0, 1280, 800};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const POINT centre{(work.left + work.right) / 2, (work.top + work.bottom) / 2};
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  float scale = 1.0f;
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    if (auto get_dpi = reinterpret_cast<GetDpiForMonitorFn>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))) {
      UINT dpi_x = 0;
      UINT dpi_y = 0;
      if (SUCCEEDED(get_dpi(MonitorFromPoint(centre, MONITOR_DEFAULTTOPRIMARY), 0, &dpi_x, &dpi_y)) && dpi_x > 0) {
        scale = static_cast<float>(dpi_x) / 96.0f;
      }
    }
    FreeLibrary(shcore);
  }
  const int width = to_pixels(k_width, scale);
  const int height = to_pixels(k_height, scale);
  // WS_POPUP: no title bar or border. WS_MINIMIZEBOX and WS_SYSMENU let the
  // taskbar minimise, restore and close it like any other program.
  return CreateWindowExW(WS_EX_APPWINDOW, k_class_name, k_title, WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU,
                         centre.x - width / 2, centre.y - height / 2, width, height, nullptr, nullptr, instance,
                         nullptr);
}

}  // namespace

Status run_window(const Image& icon, std::function<void()> closed, const WindowOptions& options) {
  Result<RendererChoice> choice = renderer_choice();
  if (!choice) return fail(std::move(choice.error()));
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND window = create_window(instance, icon);
  if (window == nullptr) return fail(last_error_text("cannot create the window"));

  Status result;
  create_imgui_context();
  if (!ImGui_ImplWin32_Init(window)) {
    result = fail("cannot set up the window's input");
  } else {
    Result<std::unique_ptr<Renderer>> renderer = make_window_renderer(window, *choice, options.lose_first_present);
    if (!renderer) {
      result = fail(std::move(renderer.error()));
    } else {
      Shell shell(window, **renderer, std::move(closed));
      result = shell.run();
      renderer->reset();
    }
    ImGui_ImplWin32_Shutdown();
  }
  ImGui::DestroyContext();
  DestroyWindow(window);
  UnregisterClassW(k_class_name, instance);
  return result;
}

}  // namespace tervane::app
