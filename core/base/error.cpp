// The error chain: construction, wrapping and the full text.
#include "core/base/error.hpp"

#include <cerrno>
#include <system_error>

namespace quarvel {

// Builds and extends errors as one chain of texts: wrapping adds at the front, causes are added at
// the back, and the full text reads from front to back. The extending calls work on an expiring
// Error, change it in place and move it on, so they can be strung together without copying the
// chain. The kind and the OS code sit beside the chain, so adding texts leaves them as they are.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other:
      return "other";
    case ErrorKind::io:
      return "io";
    case ErrorKind::parse:
      return "parse";
    case ErrorKind::invalid:
      return "invalid";
    case ErrorKind::network:
      return "network";
    case ErrorKind::connect:
      return "connect";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::http_status:
      return "http-status";
    case ErrorKind::too_large:
      return "too-large";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::disk_full:
      return "disk-full";
    case ErrorKind::hash_mismatch:
      return "hash-mismatch";
    case ErrorKind::file_locked:
      return "file-locked";
    case ErrorKind::wrong_product:
      return "wrong-product";
    case ErrorKind::busy:
      return "busy";
    case ErrorKind::api_refused:
      return "api-refused";
    case ErrorKind::refused:
      return "refused";
  }
  // Reached only by a value outside the enumerators; having no default lets the compiler warn
  // about a kind without a case.
  return "other";
}

Error::Error(std::string message, ErrorKind kind) : chain_{std::move(message)}, kind_(kind) {}

std::string Error::full_text() const {
  std::string text = chain_.front();
  for (auto it = chain_.begin() + 1; it != chain_.end(); ++it) {
    text += ": ";
    text += *it;
  }
  return text;
}

Error Error::wrap(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  // The insert shifted each text by one, so the index follows: {"read a", "denied"} wrapped with
  // "load" becomes {"load", "read a", "denied"}, and origin_ goes from 0 to 1.
  ++origin_;
  return std::move(*this);
}

Error Error::caused_by(std::string cause) && {
  chain_.push_back(std::move(cause));
  return std::move(*this);
}

Error Error::with_kind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

Error Error::with_os_code(int errno_value) && {
  os_code_ = errno_value;
  return std::move(*this);
}

Error os_error(std::string_view what, std::string_view subject, int errno_value) {
  const ErrorKind kind =
      (errno_value == ENOSPC || errno_value == EDQUOT) ? ErrorKind::disk_full : ErrorKind::io;
  std::string message(what);
  if (!subject.empty()) {
    message += ' ';
    message += subject;
  }
  return Error(std::move(message), kind)
      .caused_by(std::generic_category().message(errno_value))
      .with_os_code(errno_value);
}

Error escaped_error(std::string_view what, std::exception_ptr e) {
  try {
    // An exception_ptr cannot be inspected directly; rethrowing lets the handlers below pick out
    // the text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(std::string(what)).caused_by(ex.what());
  } catch (...) {
    return Error(std::string(what)).caused_by("unknown failure");
  }
}

}  // namespace quarvel
