// Where the DLLs of each Windows executable the project ships come from
// (linked into the launcher and the tools, not into the core library): its
// load configuration, for the DLLs it imports, and the process's default DLL
// folders, for the DLLs loaded by name while it runs.
//
// The launcher imports DLLs that are not among the system's known DLLs
// (d3d11, dxgi, dwmapi, d3dcompiler_47, opengl32, winhttp). Without more, the
// loader looks for them first in the executable's own folder, so a DLL of
// that name left beside a launcher in Downloads would be loaded in place of
// the system's. DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32 makes the
// loader take the DLLs the executable imports from System32 alone (Windows 10
// 1607 and later; older systems ignore the field).
//
// The loader finds this structure through the load configuration entry of
// the image's data directories. The Microsoft linker fills that entry from
// the `_load_config_used` symbol; GNU ld does not, so cmake/pe_load_config.py
// does it after the link, and scripts/check-pe checks the result.
#include <windows.h>

#include <cstddef>

namespace {

// mingw-w64's header still calls the field Reserved1; its offset (0x4E) is
// that of DependentLoadFlags.
constexpr WORD dependent_load_flags = LOAD_LIBRARY_SEARCH_SYSTEM32;

}  // namespace

extern "C" __attribute__((used)) const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    .TimeDateStamp = 0,
    .MajorVersion = 0,
    .MinorVersion = 0,
    .GlobalFlagsClear = 0,
    .GlobalFlagsSet = 0,
    .CriticalSectionDefaultTimeout = 0,
    .DeCommitFreeBlockThreshold = 0,
    .DeCommitTotalFreeThreshold = 0,
    .LockPrefixTable = 0,
    .MaximumAllocationSize = 0,
    .VirtualMemoryThreshold = 0,
    .ProcessAffinityMask = 0,
    .ProcessHeapFlags = 0,
    .CSDVersion = 0,
    .Reserved1 = dependent_load_flags,
    .EditList = 0,
    .SecurityCookie = 0,
    .SEHandlerTable = 0,
    .SEHandlerCount = 0,
};

// DLLs loaded by name while the program runs (Dear ImGui's Win32 backend asks
// for shcore.dll and the XInput DLLs, which are not all in System32; the
// shell for its extensions) come from System32 alone as well: the current
// folder and the program's own folder are never searched. Set before main()
// runs, so before anything is loaded.
namespace {

[[maybe_unused]] const bool system32_only = ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;

}  // namespace

static_assert(offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) == 0x4E,
              "DependentLoadFlags lies at offset 0x4E of the 64-bit load configuration");
