/*
 * Saves the variable's old value before changing it; the destructor puts it back, or unsets the
 * variable if it was not set.
 */
#include "support/scoped_env.hpp"

#include <stdlib.h>

namespace tervane::test {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace tervane::test
