/*
 * Builds errors from system codes and follows the cause links inwards from the outermost error to
 * join messages or pick one error.
 */
#include "base/error.hpp"

#include <cerrno>

namespace tervane {

Error Error::os(std::error_code ec) {
  Error e(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  e.os_code_ = ec.value();
  return e;
}

// Call it before anything else can overwrite errno.
Error Error::last_os_error() { return os(std::error_code(errno, std::system_category())); }

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

const Error& Error::root_cause() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  // The reference points into the chain, so copy the error if the chain may be destroyed first.
  return *e;
}

const Error& Error::kinded() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ != ErrorKind::other) return *e;
  }
  return *this;
}

}  // namespace tervane
