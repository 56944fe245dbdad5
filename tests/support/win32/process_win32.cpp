// The child-process helper on Windows: CreateProcessW with the standard
// handles redirected to pipes, and an environment block built from this
// process's own with the requested changes.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <array>
#include <csignal>
#include <map>
#include <stdexcept>

#include "platform/win32.hpp"
#include "support/process.hpp"

namespace tervane::test {
namespace {

namespace win32 = platform::win32;

// What the header's pid cannot carry: the process handle, and the signal a
// test asked to end it with (Windows has only termination).
struct Child {
  HANDLE handle = nullptr;
  int signal = 0;
  bool console = false;  // shares this program's console: interruptible
};
std::mutex children_mutex;
std::map<pid_t, Child> children;

// Console events reach this program too: it ignores them, only its children
// act on them.
BOOL WINAPI ignore_console_event(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

// A console of this program's own, made once, which interruptible children
// share. Standard output and error stay where they were (the C runtime keeps
// its handles); the console only carries Ctrl+C and Ctrl+Break.
void ensure_console() {
  static const bool made = [] {
    ::FreeConsole();
    if (::AllocConsole() == 0) throw std::runtime_error("cannot make a console: " + win32::last_error().message());
    ::SetConsoleCtrlHandler(ignore_console_event, TRUE);
    return true;
  }();
  (void)made;
}

Child* child_of(pid_t pid) {
  auto it = children.find(pid);
  return it == children.end() ? nullptr : &it->second;
}

bool is_proxy_variable(const std::string& name) {
  static const std::array<const char*, 5> names = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"};
  for (const char* n : names) {
    if (_stricmp(n, name.c_str()) == 0) return true;
  }
  return false;
}

bool changed(const EnvChanges& changes, const std::string& name) {
  for (const auto& [key, value] : changes) {
    if (_stricmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::wstring environment_block(const EnvChanges& changes) {
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* e = strings; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    // Entries such as "=C:=C:\..." belong to the shell's drive state.
    const size_t eq = entry.find(L'=', 1);
    const std::string name = win32::narrow(entry.substr(0, eq));
    if (is_proxy_variable(name) || changed(changes, name)) continue;
    block += entry;
    block += L'\0';
  }
  if (strings != nullptr) ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    if (!value) continue;
    block += win32::widen(name + "=" + *value);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

Process::Process(const std::filesystem::path& program, std::vector<std::string> args, const EnvChanges& env,
                 ProcessOptions options) {
  if (options.interruptible) ensure_console();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (::CreatePipe(&out_read, &out_write, &inherit, 0) == 0) throw std::runtime_error("pipe failed");
  if (::CreatePipe(&err_read, &err_write, &inherit, 0) == 0) {
    ::CloseHandle(out_read);
    ::CloseHandle(out_write);
    throw std::runtime_error("pipe failed");
  }
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr);

  // The program's path is its argv[0].
  std::wstring command_line = quote(program.native());
  for (const auto& arg : args) command_line += L' ' + quote(win32::widen(arg));
  std::wstring block = environment_block(env);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | (options.interruptible ? 0 : CREATE_NO_WINDOW),
                                        block.data(), nullptr, &startup, &info);
  const DWORD error = ::GetLastError();
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
  if (started == 0) {
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    throw std::runtime_error("cannot start " + win32::narrow(program.native()) + ": " + win32::error(error).message());
  }
  ::CloseHandle(info.hThread);
  pid_ = static_cast<pid_t>(info.dwProcessId);
  {
    std::lock_guard lock(children_mutex);
    children[pid_] = Child{info.hProcess, 0, options.interruptible};
  }
  const int out_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(out_read), _O_RDONLY | _O_BINARY);
  const int err_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(err_read), _O_RDONLY | _O_BINARY);
  out_reader_ = std::thread([this, out_fd] { read_loop(out_fd, out_); });
  err_reader_ = std::thread([this, err_fd] { read_loop(err_fd, err_); });
}

Process::~Process() {
  HANDLE handle = nullptr;
  {
    std::lock_guard lock(children_mutex);
    if (Child* child = child_of(pid_)) handle = child->handle;
    children.erase(pid_);
  }
  if (handle != nullptr) {
    if (!status_) {
      ::TerminateProcess(handle, 137);
      ::WaitForSingleObject(handle, INFINITE);
    }
    ::CloseHandle(handle);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::read_loop(int fd, Stream& stream) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const int n = fd < 0 ? -1 : ::_read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      stream.ended = true;
      changed_.notify_all();
      break;
    }
    stream.data.append(buffer.data(), static_cast<size_t>(n));
    changed_.notify_all();
  }
  if (fd >= 0) ::_close(fd);
}

// Windows has no signals between processes: an interruptible child gets a
// console event (to every process on the console, which this program
// ignores); otherwise the child is terminated, and its end is reported as
// that signal.
void Process::signal(int signo) {
  if (status_) return;
  std::lock_guard lock(children_mutex);
  if (Child* child = child_of(pid_)) {
    if (child->console && (signo == SIGINT || signo == SIGTERM)) {
      ::GenerateConsoleCtrlEvent(signo == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0);
      return;
    }
    child->signal = signo;
    ::TerminateProcess(child->handle, 128 + static_cast<unsigned>(signo));
  }
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!status_) {
    Child child;
    {
      std::lock_guard lock(children_mutex);
      if (Child* c = child_of(pid_)) child = *c;
    }
    if (child.handle == nullptr) throw std::runtime_error("no such child");
    const auto ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    if (::WaitForSingleObject(child.handle, static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1))) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(child.handle, &code);
    {
      std::lock_guard lock(children_mutex);
      if (Child* c = child_of(pid_)) child.signal = c->signal;
    }
    ExitStatus s;
    if (child.signal != 0) {
      s.signal = child.signal;
    } else {
      s.exited = true;
      s.code = static_cast<int>(code);
    }
    status_ = s;
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return out_.ended && err_.ended; })) return std::nullopt;
  return status_;
}

}  // namespace tervane::test
