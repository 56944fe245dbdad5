// The few POSIX calls the tests use that the Windows C runtime spells
// differently. Included ahead of every test source of the Windows build.
#pragma once

#include <stdlib.h>

#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && ::getenv(name) != nullptr) return 0;
  return ::_putenv_s(name, value);
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }
