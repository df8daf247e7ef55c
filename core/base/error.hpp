// The error chain every fallible operation returns, and Result<T>.
//
// An Error is an outermost message (the operation that failed, with its subject), the causes below
// it down to the OS or library text, and a kind set where the failure is first understood. Its full
// text is the message and each cause joined by ": ". The page's code of a failure is made from its
// kind (app/page_codes); the two kinds that carry a code ("http-404", "running") hold it as the
// message the error was made with (origin), which no wrap changes. Wrap once per layer as the
// error climbs:
//   return std::unexpected(std::move(err).wrap("apply chunk {}", short_hash(h)));
#pragma once

#include <fmt/format.h>

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

// What kind of failure an error is. The kind survives wrapping, so the page gets the right code
// however deep the failure started (a full disk is never reported as a network failure).
enum class ErrorKind {
  other,
  io,             // a file or folder operation failed
  parse,          // data did not read as the expected record
  invalid,        // data read but was refused by a rule
  network,        // a transfer failed (not a time-out, not a connect failure)
  connect,        // the connection could not be set up
  timeout,        // a deadline passed (head, stall or total)
  http_status,    // the server answered with a status outside 2xx
  too_large,      // data from outside above its bound
  cancelled,      // the task was cancelled
  disk_full,      // no space left on the device
  hash_mismatch,  // data did not match its SHA-256
  file_locked,    // a file was held by another process
  wrong_product,  // a build of another product
  busy,           // another task or process holds what is needed
  api_refused,    // the service API answered with an error; its origin is its code for the page
  refused,        // a rule of the launcher said no (the game runs, a bad link, no session, the
                  // game could not be started); its origin is the page's code for it
};

std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  template <typename... Args>
  static Error format(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...), kind);
  }

  // The outermost message: the operation that failed, as the last layer named it.
  const std::string& message() const { return chain_.front(); }
  // The message the error was made with, below every wrap and above the causes it was made from:
  // where a kind that carries a code keeps it.
  const std::string& origin() const { return chain_[origin_]; }
  // The causes below the message, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  ErrorKind kind() const { return kind_; }
  // The errno value of the OS call this error started from (os_error), 0 for any other error.
  // Survives wrapping, so a caller can tell "missing" (ENOENT) or "taken" (EEXIST) apart.
  int os_code() const { return os_code_; }
  // The message followed by each cause after ": ".
  std::string full_text() const;

  // A new outer message; the old chain becomes its causes. The kind is kept.
  Error wrap(std::string message) &&;
  template <typename... Args>
  Error wrap(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).wrap(fmt::format(f, std::forward<Args>(args)...));
  }
  // Adds an innermost cause (the OS or library text below this error).
  Error caused_by(std::string cause) &&;
  Error with_kind(ErrorKind kind) &&;
  Error with_os_code(int errno_value) &&;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // outermost first; never empty
  std::size_t origin_ = 0;          // where in chain_ the message it was made with is
  ErrorKind kind_;
  int os_code_ = 0;
};

// A value or the Error that kept it from being made. It is std::expected<T, Error> in every way
// but one: a call whose Result is dropped fails the build. A caller that means to go on whatever
// happened says so, with its reason: `static_cast<void>(remove_temp(dir));  // best effort: ...`.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // From the plain form (what and_then/transform and std::expected-returning code give).
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// Shorthand for the error branch of a Result.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
template <typename... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::format(kind, f, std::forward<Args>(args)...));
}

// An Error for the failed OS call `what` on `subject`, from an errno value: the message is
// "{what} {subject}", the cause the OS text, and the kind follows from the code (ENOSPC and EDQUOT
// are disk_full, everything else io); os_code() gives errno_value back.
Error os_error(std::string_view what, std::string_view subject, int errno_value);

// The Error of an exception that escaped a task: message what, caused by the exception's text
// ("unknown failure" when it carries none). Product work never lets an exception vanish.
Error escaped_error(std::string_view what, std::exception_ptr e);

}  // namespace quarvel
