// The process-wide console services of tervane-patch, one implementation per
// operating system: interrupt handling, a wake-up that any thread may
// trigger, and what the program needs to know about its terminal.
//
// Interrupts: the first SIGINT or SIGTERM is only recorded, and wakes wait();
// the main loop then cancels the run. A second one, while the first is being
// handled, ends the process at once with 128 + its number.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/error.hpp"

namespace tervane::patch_cli::console {

// Installs the interrupt handlers and the wake-up channel. Call once, before
// any other function here.
Status install();

// Wakes wait(). Callable from any thread; never blocks.
void wake();

// Blocks until wake() is called, an interrupt arrives or the time-out passes.
// Wake-ups that came before the call make it return at once.
void wait(std::chrono::milliseconds timeout);

// The number of the first interrupting signal, 0 while none came.
int interrupt_signal();

// Tells the interrupt handler that a progress line is open on standard error,
// so that a hard exit ends that line first.
void set_progress_line_open(bool open);

// Whether standard error is a terminal, and its width in columns (80 when
// unknown).
bool stderr_is_terminal();
size_t stderr_columns();

}  // namespace tervane::patch_cli::console
