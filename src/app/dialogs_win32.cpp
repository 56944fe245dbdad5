// The folder picker and the message box on Windows: the shell's folder dialog
// (IFileOpenDialog picking folders) and MessageBoxW. The manifest gives both
// the current common-controls look.
//
// Text arrives as UTF-8 and goes to Win32 as UTF-16; paths go both ways in
// their native wide form, never through a narrow code page.
#include "app/dialogs.hpp"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <system_error>

#include "core/log.hpp"
#include "platform/win32.hpp"

namespace tervane::app::dialogs {

namespace {

// COM on this thread for the dialog's lifetime, in the single-threaded
// apartment the shell's dialogs need. A thread already in COM stays as it is.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

template <typename Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  Interface* operator->() const { return pointer_; }
  Interface* get() const { return pointer_; }
  Interface** put() { return &pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

}  // namespace

std::optional<std::filesystem::path> pick_folder(std::string_view title, const std::filesystem::path& start) {
  ComScope com;
  if (!com.usable()) {
    log::warn(log::Target::app, "cannot open the folder picker: COM is not available");
    return std::nullopt;
  }
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.put()));
  if (FAILED(hr)) {
    log::warn(log::Target::app, "cannot open the folder picker: the shell's file dialog is not available");
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(dialog->GetOptions(&options))) {
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  }
  const std::wstring title_text = platform::win32::widen(title);
  dialog->SetTitle(title_text.c_str());
  if (!start.empty()) {
    const std::filesystem::path folder = nearest_existing_folder(start);
    ComPtr<IShellItem> item;
    if (!folder.empty() && SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                                 reinterpret_cast<void**>(item.put())))) {
      dialog->SetFolder(item.get());
    }
  }

  // Owned by the launcher's window, so it stays in front of it.
  hr = dialog->Show(GetActiveWindow());
  if (FAILED(hr)) return std::nullopt;  // cancelled, or the dialog failed
  ComPtr<IShellItem> result;
  if (FAILED(dialog->GetResult(result.put()))) return std::nullopt;
  PWSTR name = nullptr;
  if (FAILED(result->GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr) return std::nullopt;
  std::filesystem::path chosen(name);
  CoTaskMemFree(name);
  return chosen;
}

void message_box(std::string_view title, std::string_view text) {
  const std::wstring title_text = platform::win32::widen(title);
  const std::wstring body = platform::win32::widen(text);
  MessageBoxW(nullptr, body.c_str(), title_text.c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

void error_box(std::string_view title, std::string_view text) {
  // A GUI program has no standard error a player sees: this box is the only
  // trace of a launcher that could not open its window.
  const std::wstring title_text = platform::win32::widen(title);
  const std::wstring body = platform::win32::widen(text);
  MessageBoxW(nullptr, body.c_str(), title_text.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace tervane::app::dialogs
