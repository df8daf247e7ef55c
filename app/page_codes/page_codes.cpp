// The page's code of a failure, from its kind.
#include "app/page_codes/page_codes.hpp"

namespace quarvel::page_codes {

// Turns failures into the codes the page understands. refusal and coded make errors whose message
// is a code and whose kind is refused; page_code later returns that stored code, or picks a fixed
// one for the other kinds. Since the kind decides, a disk-full cause under start_failed reaches
// the page as "start-failed".
Error refusal(const PageCode& code) {
  return Error(std::string(code.text), ErrorKind::refused);
}

Error coded(const PageCode& code, const Error& cause) {
  Error out = refusal(code).caused_by(cause.message());
  // Appended in the order they had, so the chain reads code, cause, then the cause's own causes.
  for (std::string& below : cause.causes())
    out = std::move(out).caused_by(std::move(below));
  return std::move(out).with_os_code(cause.os_code());
}

bool carries_code(const Error& error) {
  return error.kind() == ErrorKind::refused || error.kind() == ErrorKind::api_refused;
}

std::string page_code(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::cancelled:
      return std::string(cancelled.text);
    case ErrorKind::disk_full:
      return std::string(disk_full.text);
    case ErrorKind::hash_mismatch:
      return std::string(hash_mismatch.text);
    case ErrorKind::file_locked:
      return std::string(file_locked.text);
    case ErrorKind::wrong_product:
      return std::string(wrong_product.text);
    case ErrorKind::busy:
      return std::string(busy.text);
    case ErrorKind::refused:
    case ErrorKind::api_refused:
      // Wraps do not matter here: not_installed wrapped as "play {}" by launch_game still gives
      // "not-installed".
      return error.origin();
    default:
      return std::string(network.text);
  }
}

}  // namespace quarvel::page_codes
