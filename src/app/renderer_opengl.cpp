/*
 * Draws ImGui's draw data through the OpenGL 3 backend onto a surface whose context must be
 * current for the calls made here. The factory starts the backend first and builds the renderer
 * only on success, so the shutdown in the destructor has a matching start. A frame then goes from
 * begin_frame() through render() to present(), which swaps the surface's buffers.
 */
#include "app/renderer_opengl.hpp"

#include <GL/gl.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; the Windows header stops at 1.1
#endif

namespace tervane::app {

namespace {

GLuint as_gl_texture(ImTextureID texture) { return static_cast<GLuint>(reinterpret_cast<intptr_t>(texture)); }

class OpenGlRenderer final : public Renderer {
 public:
  explicit OpenGlRenderer(std::unique_ptr<GlSurface> surface) : surface_(std::move(surface)) {}
  // Runs before surface_ is destroyed, so the backend can still delete its GL objects in a live
  // context.
  ~OpenGlRenderer() override { ImGui_ImplOpenGL3_Shutdown(); }
  OpenGlRenderer(const OpenGlRenderer&) = delete;
  OpenGlRenderer& operator=(const OpenGlRenderer&) = delete;

  std::string name() const override { return "OpenGL"; }

  ImTextureID make_texture(const Image& image) override {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Only level 0 is uploaded. GL's default minifying filter expects mipmaps, so without this
    // line the texture would be incomplete and not sample.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id));
  }

  void free_texture(ImTextureID texture) override {
    const GLuint id = as_gl_texture(texture);
    if (id != 0) glDeleteTextures(1, &id);
  }

  void rebuild_font_texture() override {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }

  void begin_frame() override { ImGui_ImplOpenGL3_NewFrame(); }

  void render(ImDrawData* draw_data, ImVec2 pixels) override {
    call_at_head_of_each_list(draw_data, &use_premultiplied_blending, nullptr);
    glViewport(0, 0, static_cast<GLsizei>(pixels.x), static_cast<GLsizei>(pixels.y));
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);  // what the window does not paint stays see-through
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
  }

  Presented present() override {
    surface_->swap_buffers();
    return Presented::shown;
  }

 private:
  // The OpenGL 3 backend sets straight-alpha blending when it starts drawing
  // and then leaves the blend state alone.
  static void use_premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {
    // The source factor is one because colours already carry their alpha. Half-opaque white is
    // stored as 0.5 and gives 0.5 + 0.5 * 1 = 1 over white; straight-alpha blending would multiply
    // twice and give 0.75.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  }

  std::unique_ptr<GlSurface> surface_;
};

}  // namespace

Result<std::unique_ptr<Renderer>> make_opengl_renderer(std::unique_ptr<GlSurface> surface) {
  // On failure the version is read while `surface` still holds the context; no renderer exists
  // yet, so no shutdown runs.
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    return fail(
        fmt::format("cannot set up the OpenGL 3 renderer (OpenGL {})", version != nullptr ? version : "unknown"));
  }
  return std::unique_ptr<Renderer>(std::make_unique<OpenGlRenderer>(std::move(surface)));
}

}  // namespace tervane::app
