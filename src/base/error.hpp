// Errors are values: an Error carries a message and an optional cause, itself
// an Error. Each layer wraps the error of the layer below in a short context
// phrase ("requesting {url}"). An error is shown either as its outermost
// message alone (message()) or as the whole chain joined by ": " (chain()).
// What failed is carried as data beside the text: an OS code, and for the
// failures of a request a kind and the HTTP status; callers decide on those,
// never on the text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace tervane {

// What kind of failure an error is, where that matters to a caller.
enum class ErrorKind : uint8_t {
  other,        // nothing a caller tells apart
  cancelled,    // the run's cancel flag was set
  unanswered,   // no answer came: connection refused or reset, a name that does not resolve, a dropped connection
  timed_out,    // a limit on one wait passed: connecting, the response, a body read
  too_slow,     // the body came in below the low-speed floor
  tls,          // the secure channel failed: the certificate or the handshake
  proxy,        // the proxy could not be reached or used, or its setting cannot be read
  bad_status,   // the server answered with a status that is no body (http_status() says which)
  malformed,    // an answer that cannot be used: an encoding never asked for, broken protocol, a redirect loop
  refused_url,  // a URL never requested: not absolute http(s), or a redirect away from https
};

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

  // The kind of the first error of the chain, outermost first, that has one
  // (other when none has), and the HTTP status that error carries (0 when
  // none): context phrases wrapped around a failure keep it visible.
  ErrorKind kind() const { return kinded().kind_; }
  int http_status() const { return kinded().http_status_; }
  // This error marked with a kind and, for bad_status, the HTTP status.
  Error with_kind(ErrorKind kind, int http_status = 0) const& { return Error(*this).with_kind(kind, http_status); }
  Error with_kind(ErrorKind kind, int http_status = 0) && {
    kind_ = kind;
    http_status_ = http_status;
    return std::move(*this);
  }

  // This error wrapped in a context phrase: Error(context, *this).
  Error wrap(std::string context) const& { return Error(std::move(context), *this); }
  Error wrap(std::string context) && { return Error(std::move(context), std::move(*this)); }

 private:
  // The first error of the chain whose kind is not other; this one when none is.
  const Error& kinded() const;

  std::string message_;
  std::shared_ptr<const Error> cause_;
  int os_code_ = 0;
  int http_status_ = 0;
  ErrorKind kind_ = ErrorKind::other;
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
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail_os(std::error_code ec) { return std::unexpected<Error>(Error::os(ec)); }

}  // namespace tervane
