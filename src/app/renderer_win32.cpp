/*
 * Turns TERVANE_RENDERER into a choice and makes the renderer for it. The OpenGL path wraps the
 * window's device context in a surface, creates a context and makes it current, then hands the
 * surface to the shared OpenGL renderer, which owns it from there. Failures travel back as
 * results, and a failed fallback joins both causes into one message.
 */
#include "app/renderer_win32.hpp"

#include <GL/gl.h>

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/renderer_d3d11.hpp"
#include "app/renderer_opengl.hpp"
#include "core/log.hpp"

namespace tervane::app {

namespace {

using SwapInterval = BOOL(APIENTRY*)(int);

// Call straight after the failing function, since a later API call may overwrite the thread's
// error code.
std::string last_error_text(const char* what) {
  return fmt::format("{} (error {})", what, static_cast<unsigned long>(GetLastError()));
}

// A GL function beyond OpenGL 1.1: from the driver, else from opengl32.
template <typename Function>
Function gl_function(const char* name) {
  PROC proc = wglGetProcAddress(name);
  const auto value = reinterpret_cast<intptr_t>(proc);
  // Null is the documented failure, but some drivers return 1, 2, 3 or -1 instead. OpenGL 1.1
  // functions also come this way, as opengl32.dll exports them itself. The result can still be
  // null, so callers must check it.
  if (value == 0 || value == 1 || value == 2 || value == 3 || value == -1) {
    proc = GetProcAddress(GetModuleHandleW(L"opengl32.dll"), name);
  }
  return reinterpret_cast<Function>(reinterpret_cast<void*>(proc));
}

// The window's OpenGL context: a pixel format with alpha on a double-buffered
// window surface and a context from wglCreateContext, which gives the
// driver's newest compatibility profile (OpenGL 3.0 or later on anything the
// OpenGL 3 backend supports; it checks for itself).
class WglSurface final : public GlSurface {
 public:
  explicit WglSurface(HWND window) : window_(window), dc_(GetDC(window)) {}
  // Detaches and deletes the context before releasing the device context it draws on. When
  // create() stopped before making a context, only the device context is released.
  ~WglSurface() override {
    if (context_ != nullptr) {
      wglMakeCurrent(nullptr, nullptr);
      wglDeleteContext(context_);
    }
    ReleaseDC(window_, dc_);
  }
  WglSurface(const WglSurface&) = delete;
  WglSurface& operator=(const WglSurface&) = delete;

  // The order is fixed: wglCreateContext needs a pixel format on the device context, and Windows
  // lets a window's format be set only once.
  Status create() {
    PIXELFORMATDESCRIPTOR format{};
    format.nSize = sizeof(format);
    format.nVersion = 1;
    format.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    format.iPixelType = PFD_TYPE_RGBA;
    format.cColorBits = 32;
    format.cAlphaBits = 8;
    format.iLayerType = PFD_MAIN_PLANE;
    const int chosen = ChoosePixelFormat(dc_, &format);
    if (chosen == 0) return fail(last_error_text("no OpenGL pixel format for the window"));
    if (SetPixelFormat(dc_, chosen, &format) == FALSE) {
      return fail(last_error_text("cannot set the window's pixel format"));
    }
    context_ = wglCreateContext(dc_);
    if (context_ == nullptr) return fail(last_error_text("cannot create the OpenGL context"));
    if (wglMakeCurrent(dc_, context_) == FALSE) return fail(last_error_text("cannot use the OpenGL context"));
    // Extension functions can be looked up only while a context is current, hence after
    // wglMakeCurrent. Where this one is missing, the driver's own swap interval stays.
    if (auto swap_interval = gl_function<SwapInterval>("wglSwapIntervalEXT")) swap_interval(1);
    return {};
  }

  void swap_buffers() override { SwapBuffers(dc_); }

 private:
  HWND window_;
  HDC dc_;
  HGLRC context_ = nullptr;
};

std::string gl_string(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text != nullptr ? text : "unknown";
}

Result<std::unique_ptr<Renderer>> make_opengl(HWND window) {
  auto surface = std::make_unique<WglSurface>(window);
  if (Status made = surface->create(); !made) return fail(std::move(made.error()));
  Result<std::unique_ptr<Renderer>> renderer = make_opengl_renderer(std::move(surface));
  if (renderer) {
    log::info(log::Target::app, fmt::format("renderer: OpenGL {} on \"{}\" ({})", gl_string(GL_VERSION),
                                            gl_string(GL_RENDERER), gl_string(GL_VENDOR)));
  }
  return renderer;
}

}  // namespace

Result<RendererChoice> renderer_choice() {
  wchar_t value[64] = {};
  const DWORD n = GetEnvironmentVariableW(L"TERVANE_RENDERER", value, 64);
  if (n == 0) return RendererChoice::d3d11;
  // When the value does not fit, n is the size needed with the terminator: 63 characters give 63,
  // but 64 give 65. The placeholder matches no choice, so it ends in the error below.
  const std::wstring wanted = n < 64 ? std::wstring(value, n) : std::wstring(L"(too long)");
  static constexpr std::pair<const wchar_t*, RendererChoice> choices[] = {
      {L"d3d11", RendererChoice::d3d11}, {L"warp", RendererChoice::warp}, {L"opengl", RendererChoice::opengl}};
  for (const auto& [name, choice] : choices) {
    if (CompareStringOrdinal(wanted.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL) return choice;
  }
  std::string text;
  // Keeps the message printable ASCII: "wärp" is reported as "w?rp".
  for (wchar_t c : wanted) text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return fail(fmt::format("unknown renderer \"{}\" in TERVANE_RENDERER (this build has: d3d11, warp, opengl)", text));
}

Result<std::unique_ptr<Renderer>> make_window_renderer(HWND window, RendererChoice choice, bool lose_first_present) {
  if (choice == RendererChoice::opengl) return make_opengl(window);

  // A forced `warp` falls back to OpenGL too. The failed result is kept, as the last message needs
  // its error.
  Result<std::unique_ptr<Renderer>> d3d11 = make_d3d11_renderer(
      window, choice == RendererChoice::warp ? D3d11Driver::warp : D3d11Driver::hardware_then_warp, lose_first_present);
  if (d3d11) return d3d11;
  log::warn(log::Target::app, "Direct3D 11: " + d3d11.error().message() + "; drawing with OpenGL instead");
  Result<std::unique_ptr<Renderer>> opengl = make_opengl(window);
  if (opengl) return opengl;
  return fail(fmt::format("cannot draw the window: Direct3D 11: {}; OpenGL: {}", d3d11.error().message(),
                          opengl.error().message()));
}

}  // namespace tervane::app
