#include "patch-cli/console.hpp"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace tervane::patch_cli::console {
namespace {

std::atomic<int> first_signal{0};
std::atomic<bool> line_open{false};
HANDLE wake_event = nullptr;
std::atomic<UINT> console_code_page{0};  // the console's own, while ours is set

void restore_code_page() {
  if (const UINT previous = console_code_page.exchange(0); previous != 0) SetConsoleOutputCP(previous);
}

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI on_console_event(DWORD type) {
  int signo = 0;
  switch (type) {
    case CTRL_C_EVENT:
      signo = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      signo = SIGTERM;
      break;
    default:
      return FALSE;
  }
  int expected = 0;
  if (!first_signal.compare_exchange_strong(expected, signo)) {
    if (line_open.load()) std::fputs("\n", stderr);
    restore_code_page();
    ExitProcess(static_cast<UINT>(128 + signo));
  }
  SetEvent(wake_event);
  return TRUE;
}

}  // namespace

Status install() {
  wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake_event == nullptr) return fail("cannot create an event");
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return fail("cannot install a console handler");
  // Paths and messages are written as UTF-8: the console shows them as such
  // while the program runs, and gets its own code page back at the end.
  if (const UINT previous = GetConsoleOutputCP(); previous != 0 && previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    console_code_page.store(previous);
    std::atexit(restore_code_page);
  }
  // The progress line clears itself with an escape sequence.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(err, &mode)) SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return {};
}

void wake() { SetEvent(wake_event); }

void wait(std::chrono::milliseconds timeout) { WaitForSingleObject(wake_event, static_cast<DWORD>(timeout.count())); }

int interrupt_signal() { return first_signal.load(); }

void set_progress_line_open(bool open) { line_open.store(open); }

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

size_t stderr_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return static_cast<size_t>(width);
  }
  return 80;
}

}  // namespace tervane::patch_cli::console
