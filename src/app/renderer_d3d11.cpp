#include "app/renderer_d3d11.hpp"

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <backends/imgui_impl_dx11.h>

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/win32.hpp"

namespace tervane::app {

namespace {

using Microsoft::WRL::ComPtr;

std::string hresult_text(HRESULT hr) { return fmt::format("HRESULT {:#010x}", static_cast<unsigned long>(hr)); }

std::string feature_level_text(D3D_FEATURE_LEVEL level) {
  return fmt::format("{}.{}", (static_cast<unsigned>(level) >> 12) & 0xF, (static_cast<unsigned>(level) >> 8) & 0xF);
}

struct Device {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  D3D_FEATURE_LEVEL level{};
};

// A device of `type` at feature level 10.0 or above: the backend's shaders
// are shader model 4.0. WARP is asked for 10.1 at most, which the Direct3D
// 11.0 runtime also accepts for it (it refuses WARP at 11.0); the launcher
// needs nothing above 10.0.
Result<Device> create_device(D3D_DRIVER_TYPE type) {
  static constexpr D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                 D3D_FEATURE_LEVEL_10_0};
  const UINT first = type == D3D_DRIVER_TYPE_WARP ? 1 : 0;
  Device made;
  const HRESULT hr = D3D11CreateDevice(nullptr, type, nullptr, 0, levels + first,
                                       static_cast<UINT>(std::size(levels)) - first, D3D11_SDK_VERSION, &made.device,
                                       &made.level, &made.context);
  if (FAILED(hr)) return fail(hresult_text(hr));
  return made;
}

// The clip rectangles in pixels, as the DX11 backend takes them (it neither
// scales nor rounds them; D3D11 truncates the numbers), rounded the way the
// OpenGL 3 backend rounds its scissor boxes. At a scale such as 150 % an
// edge falls on half a pixel, and both renderers then cut text there alike.
void clip_rects_to_pixels(ImDrawData* draw_data) {
  const ImVec2 offset = draw_data->DisplayPos;
  const ImVec2 scale = draw_data->FramebufferScale;
  const int fb_height = static_cast<int>(draw_data->DisplaySize.y * scale.y);
  for (int i = 0; i < draw_data->CmdListsCount; ++i) {
    for (ImDrawCmd& command : draw_data->CmdLists[i]->CmdBuffer) {
      ImVec4& clip = command.ClipRect;
      const ImVec2 min((clip.x - offset.x) * scale.x, (clip.y - offset.y) * scale.y);
      const ImVec2 max((clip.z - offset.x) * scale.x, (clip.w - offset.y) * scale.y);
      if (max.x <= min.x || max.y <= min.y) continue;  // drawn by neither
      // OpenGL's box: left, bottom counted upwards, width, height.
      const int left = static_cast<int>(min.x);
      const int bottom_up = static_cast<int>(static_cast<float>(fb_height) - max.y);
      const int width = static_cast<int>(max.x - min.x);
      const int height = static_cast<int>(max.y - min.y);
      const int bottom = fb_height - bottom_up;
      clip = ImVec4(static_cast<float>(left) + offset.x, static_cast<float>(bottom - height) + offset.y,
                    static_cast<float>(left + width) + offset.x, static_cast<float>(bottom) + offset.y);
    }
  }
}

// A device and the swap chain on the window, made as `driver` asks, and
// how they were made for the log.
struct Parts {
  Device device;
  ComPtr<IDXGISwapChain> swap_chain;
  std::string description;
};

Result<Parts> make_parts(HWND window, D3d11Driver driver) {
  std::string how;
  Result<Device> device = fail("not tried");
  if (driver == D3d11Driver::hardware_then_warp) {
    device = create_device(D3D_DRIVER_TYPE_HARDWARE);
    how = device ? "hardware" : "WARP, no hardware device: " + device.error().message();
  } else {
    how = "WARP, as TERVANE_RENDERER asks";
  }
  if (!device) {
    const std::string hardware = driver == D3d11Driver::hardware_then_warp ? device.error().message() : "";
    device = create_device(D3D_DRIVER_TYPE_WARP);
    if (!device) {
      return fail(hardware.empty() ? fmt::format("cannot create a WARP device ({})", device.error().message())
                                   : fmt::format("cannot create a device (hardware: {}; WARP: {})", hardware,
                                                 device.error().message()));
    }
  }

  // The swap chain comes from the factory that made the device's adapter.
  ComPtr<IDXGIDevice> dxgi_device;
  ComPtr<IDXGIAdapter> adapter;
  ComPtr<IDXGIFactory> factory;
  HRESULT hr = device->device.As(&dxgi_device);
  if (SUCCEEDED(hr)) hr = dxgi_device->GetAdapter(&adapter);
  if (SUCCEEDED(hr)) hr = adapter->GetParent(IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return fail("cannot reach the device's DXGI factory: " + hresult_text(hr));
  DXGI_ADAPTER_DESC adapter_desc{};
  adapter->GetDesc(&adapter_desc);

  // A blit-model swap chain of the window's client size (width and height 0),
  // which draws within the window's rounded region on every Windows 10.
  DXGI_SWAP_CHAIN_DESC desc{};
  desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.OutputWindow = window;
  desc.Windowed = TRUE;
  desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  ComPtr<IDXGISwapChain> swap_chain;
  hr = factory->CreateSwapChain(device->device.Get(), &desc, &swap_chain);
  if (FAILED(hr)) return fail("cannot create the swap chain: " + hresult_text(hr));
  // Alt+Enter must not turn the launcher's window into a full screen.
  factory->MakeWindowAssociation(window, DXGI_MWA_NO_ALT_ENTER);

  std::string description = fmt::format(
      "renderer: Direct3D 11 ({}) on \"{}\" (vendor {:#06x}, device {:#06x}), feature level {}", how,
      platform::win32::narrow(adapter_desc.Description), adapter_desc.VendorId, adapter_desc.DeviceId,
      feature_level_text(device->level));
  return Parts{std::move(*device), std::move(swap_chain), std::move(description)};
}

class D3d11Renderer final : public Renderer {
 public:
  // `lose_first_present`: for tests only (make_d3d11_renderer).
  D3d11Renderer(HWND window, D3d11Driver driver, Parts parts, bool lose_first_present)
      : window_(window),
        driver_(driver),
        device_(std::move(parts.device)),
        swap_chain_(std::move(parts.swap_chain)),
        lose_next_present_(lose_first_present) {}
  ~D3d11Renderer() override { release(); }
  D3d11Renderer(const D3d11Renderer&) = delete;
  D3d11Renderer& operator=(const D3d11Renderer&) = delete;

  // The states the frames draw with, and ImGui's backend with its shaders.
  Status set_up() {
    D3D11_BLEND_DESC blend{};
    D3D11_RENDER_TARGET_BLEND_DESC& target = blend.RenderTarget[0];
    target.BlendEnable = TRUE;
    target.SrcBlend = D3D11_BLEND_ONE;
    target.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    target.BlendOp = D3D11_BLEND_OP_ADD;
    target.SrcBlendAlpha = D3D11_BLEND_ONE;
    target.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
    target.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    target.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    if (HRESULT hr = device_.device->CreateBlendState(&blend, &premultiplied_); FAILED(hr)) {
      return fail("cannot create the blend state: " + hresult_text(hr));
    }
    // The backend's sampler repeats the texture at its edges; the launcher's
    // artwork is clamped there, as with OpenGL.
    D3D11_SAMPLER_DESC sampler{};
    sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    sampler.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler.ComparisonFunc = D3D11_COMPARISON_ALWAYS;
    sampler.MaxLOD = D3D11_FLOAT32_MAX;
    if (HRESULT hr = device_.device->CreateSamplerState(&sampler, &clamped_); FAILED(hr)) {
      return fail("cannot create the sampler: " + hresult_text(hr));
    }
    if (!ImGui_ImplDX11_Init(device_.device.Get(), device_.context.Get())) {
      return fail("cannot set up ImGui's Direct3D 11 backend");
    }
    backend_ = true;
    // The backend compiles its shaders (D3DCompile) when it first makes its
    // objects; made once here to know, then dropped: the first frame makes
    // them again with the launcher's fonts.
    if (!ImGui_ImplDX11_CreateDeviceObjects()) return fail("cannot compile the Direct3D 11 shaders");
    ImGui_ImplDX11_InvalidateDeviceObjects();
    return {};
  }

  std::string name() const override { return "Direct3D 11"; }

  ImTextureID make_texture(const Image& image) override {
    if (!device_.device) return nullptr;  // no device since a loss
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(image.width);
    desc.Height = static_cast<UINT>(image.height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA pixels{};
    pixels.pSysMem = image.rgba.data();
    pixels.SysMemPitch = desc.Width * 4;
    ComPtr<ID3D11Texture2D> texture;
    ID3D11ShaderResourceView* view = nullptr;
    if (FAILED(device_.device->CreateTexture2D(&desc, &pixels, &texture)) ||
        FAILED(device_.device->CreateShaderResourceView(texture.Get(), nullptr, &view))) {
      log::warn(log::Target::app, fmt::format("cannot make a {} x {} texture", image.width, image.height));
      return nullptr;
    }
    return view;  // holds the texture
  }

  void free_texture(ImTextureID texture) override {
    if (texture != nullptr) static_cast<ID3D11ShaderResourceView*>(texture)->Release();
  }

  // The backend makes the font texture with its other objects, again at the
  // next frame.
  void rebuild_font_texture() override {
    if (backend_) ImGui_ImplDX11_InvalidateDeviceObjects();
  }

  void begin_frame() override {
    if (backend_) ImGui_ImplDX11_NewFrame();
  }

  void render(ImDrawData* draw_data, ImVec2 pixels) override {
    if (!backend_) return;
    const UINT width = static_cast<UINT>(std::lround(pixels.x));
    const UINT height = static_cast<UINT>(std::lround(pixels.y));
    if (width == 0 || height == 0) return;
    if (!fit_buffers(width, height)) return;
    viewport_ = D3D11_VIEWPORT{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};

    // The backend draws in ImGui's points: the callback stretches its
    // viewport over the pixels, and the clip rectangles are made pixels here.
    clip_rects_to_pixels(draw_data);
    call_at_head_of_each_list(draw_data, &use_launcher_state, this);

    ID3D11RenderTargetView* target = target_.Get();
    device_.context->OMSetRenderTargets(1, &target, nullptr);
    const float transparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // what the window does not paint stays see-through
    device_.context->ClearRenderTargetView(target, transparent);
    ImGui_ImplDX11_RenderDrawData(draw_data);
  }

  Presented present() override {
    if (!backend_) return Presented::shown;  // no device since a loss: nothing to show
    const bool simulated = std::exchange(lose_next_present_, false);
    const HRESULT hr = simulated ? DXGI_ERROR_DEVICE_REMOVED
                                 : swap_chain_->Present(1, 0);  // at the display's refresh rate
    if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) {
      // Every later call on the device fails the same way; the removed
      // reason says why (a driver reset or update, the GPU removed, a hang).
      const std::string reason = simulated ? std::string("simulated for tests (--test-lose-device)")
                                           : hresult_text(device_.device->GetDeviceRemovedReason());
      log::warn(log::Target::app, fmt::format("Direct3D 11: the device was lost ({}; reason: {}); making a new one",
                                              hresult_text(hr), reason));
      return Presented::device_lost;
    }
    if (FAILED(hr) && !present_failed_) {
      present_failed_ = true;
      log::warn(log::Target::app, "Direct3D 11: presenting the frame failed: " + hresult_text(hr));
    }
    return Presented::shown;
  }

  bool reset_device() override {
    release();
    Result<Parts> parts = make_parts(window_, driver_);
    if (!parts) {
      log::warn(log::Target::app,
                "Direct3D 11: no new device (" + parts.error().message() + "); the window is not drawn any more");
      return false;
    }
    device_ = std::move(parts->device);
    swap_chain_ = std::move(parts->swap_chain);
    if (Status ready = set_up(); !ready) {
      log::warn(log::Target::app, "Direct3D 11: the new device is unusable (" + ready.error().message() +
                                      "); the window is not drawn any more");
      release();
      return false;
    }
    log::info(log::Target::app, parts->description);
    return true;
  }

 private:
  // The DX11 backend sets straight-alpha blending, a viewport of the display
  // size in points and its own sampler when it starts drawing, and leaves
  // them alone afterwards.
  static void use_launcher_state(const ImDrawList*, const ImDrawCmd* command) {
    auto* self = static_cast<D3d11Renderer*>(command->UserCallbackData);
    ID3D11DeviceContext* context = self->device_.context.Get();
    const float blend_factor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    context->OMSetBlendState(self->premultiplied_.Get(), blend_factor, 0xFFFFFFFF);
    context->RSSetViewports(1, &self->viewport_);
    ID3D11SamplerState* sampler = self->clamped_.Get();
    context->PSSetSamplers(0, 1, &sampler);
  }

  // Drops ImGui's backend objects and everything made on the device, the
  // swap chain and the device last.
  void release() {
    if (backend_) ImGui_ImplDX11_Shutdown();
    backend_ = false;
    target_.Reset();
    premultiplied_.Reset();
    clamped_.Reset();
    swap_chain_.Reset();
    // Direct3D destroys objects late; unbound and flushed, the swap chain is
    // gone from the window before a new one is made on it.
    if (device_.context) {
      device_.context->ClearState();
      device_.context->Flush();
    }
    device_ = Device{};
    width_ = 0;
    height_ = 0;
  }

  // The swap chain's buffers at the window's size in pixels: resized when the
  // window was (WM_SIZE, a DPI change), and the target view made for them.
  bool fit_buffers(UINT width, UINT height) {
    if (target_ && width == width_ && height == height_) return true;
    // ResizeBuffers needs every view of the old buffers released and unbound.
    device_.context->OMSetRenderTargets(0, nullptr, nullptr);
    target_.Reset();
    if (width_ != 0) {
      if (HRESULT hr = swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0); FAILED(hr)) {
        log::warn(log::Target::app, "Direct3D 11: cannot resize the swap chain: " + hresult_text(hr));
        return false;
      }
    }
    ComPtr<ID3D11Texture2D> back_buffer;
    if (FAILED(swap_chain_->GetBuffer(0, IID_PPV_ARGS(&back_buffer))) ||
        FAILED(device_.device->CreateRenderTargetView(back_buffer.Get(), nullptr, &target_))) {
      log::warn(log::Target::app, "Direct3D 11: cannot draw into the swap chain");
      return false;
    }
    width_ = width;
    height_ = height;
    return true;
  }

  HWND window_;
  D3d11Driver driver_;
  Device device_;
  ComPtr<IDXGISwapChain> swap_chain_;
  ComPtr<ID3D11RenderTargetView> target_;
  ComPtr<ID3D11BlendState> premultiplied_;
  ComPtr<ID3D11SamplerState> clamped_;
  D3D11_VIEWPORT viewport_{};
  UINT width_ = 0;  // of the swap chain's buffers; 0 until the first frame
  UINT height_ = 0;
  bool backend_ = false;
  bool present_failed_ = false;
  bool lose_next_present_;
};

}  // namespace

Result<std::unique_ptr<Renderer>> make_d3d11_renderer(HWND window, D3d11Driver driver, bool lose_first_present) {
  Result<Parts> parts = make_parts(window, driver);
  if (!parts) return fail(std::move(parts.error()));
  std::string description = std::move(parts->description);
  auto renderer = std::make_unique<D3d11Renderer>(window, driver, std::move(*parts), lose_first_present);
  if (Status ready = renderer->set_up(); !ready) return fail(std::move(ready.error()));
  log::info(log::Target::app, description);
  return std::unique_ptr<Renderer>(std::move(renderer));
}

}  // namespace tervane::app
