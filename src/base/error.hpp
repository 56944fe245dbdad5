// Errors are values: an Error carries a message and an optional cause, itself
// an Error. Each layer wraps the error of the layer below in a short context
// phrase ("requesting {url}"). An error is shown either as its outermost
// message alone (message()) or as the whole chain joined by ": " (chain()).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace tervane {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system error: the system's text followed by " (os error N)".
  static Error os(std::error_code ec);
  // The current errno as an operating-system error.
  static Error last_os_error();

  // The outermost message: the {error} form.
  const std::string& message() const { return message_; }
  // The whole chain, outermost first, joined by ": ": the {error_chain} form.
  std::string chain() const;
  // The next error of the chain, or null at its end.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when there is no cause).
  const Error& root_cause() const;
  // The OS error code of this error when it is an OS error, else 0
  // (root_cause().os_code() looks through context phrases).
  int os_code() const { return os_code_; }

  // This error wrapped in a context phrase: Error(context, *this).
  Error wrap(std::string context) const& { return Error(std::move(context), *this); }
  Error wrap(std::string context) && { return Error(std::move(context), std::move(*this)); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_code_ = 0;
};

// A value or an Error. Discarding one is a compile error (the build turns the
// unused-result warning into an error), so no failure can be dropped by
// accident; write `(void)` only where ignoring it is the point.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> base) : std::expected<T, Error>(std::move(base)) {}  // NOLINT
};
using Status = Result<void>;

// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail_os(std::error_code ec) { return std::unexpected<Error>(Error::os(ec)); }

}  // namespace tervane
