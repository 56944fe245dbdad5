// The renderer on Direct3D 11 with Dear ImGui's DX11 backend (Windows only):
// a device on the hardware adapter, else on WARP (the system's software
// rasteriser, present on every Windows 10), and a DXGI swap chain on the
// window. When the device is lost (present() says so) it makes a new one
// the same way, on request (reset_device()).
#pragma once

#include <windows.h>

#include <memory>

#include "app/renderer.hpp"
#include "base/error.hpp"

namespace tervane::app {

enum class D3d11Driver {
  hardware_then_warp,  // the default adapter; WARP when it cannot make a device
  warp,                // WARP only (support can force it)
};

// Makes the device, the swap chain on `window` and sets up ImGui's DX11
// backend (its shaders compiled here, so that a failure shows now and not as
// an empty window). Logs at INFO the driver and adapter used. Fails, naming
// each cause, when no device or swap chain can be made. For tests only,
// `lose_first_present` makes the first present fail as if the device had
// been removed, without showing the frame, so that the window's only picture
// comes from the new device.
Result<std::unique_ptr<Renderer>> make_d3d11_renderer(HWND window, D3d11Driver driver, bool lose_first_present = false);

}  // namespace tervane::app
