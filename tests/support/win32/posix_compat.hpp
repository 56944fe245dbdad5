// The few POSIX calls the tests use that the Windows C runtime spells
// differently. Included ahead of every test source of the Windows build.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && ::getenv(name) != nullptr) return 0;
  return ::_putenv_s(name, value);
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }

// The signal that tests ask a child process to end with; the Windows helper
// terminates the process (Windows has no signals between processes).
#ifndef SIGKILL
#define SIGKILL 9
#endif
