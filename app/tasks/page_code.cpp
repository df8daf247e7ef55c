// The page's code for a failure, from its kind.
#include "app/tasks/page_code.hpp"

#include "core/records/manifest_check.hpp"

namespace quarvel::tasks {

// Turns an error into the page's short text with one switch on its kind; the message is passed on
// for api_refused alone, and a kind without a case, such as ErrorKind::other, reads as "network".
std::string page_code(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::cancelled:
      return std::string(code_cancelled);
    case ErrorKind::disk_full:
      return "disk-full";
    case ErrorKind::hash_mismatch:
      return "hash-mismatch";
    case ErrorKind::file_locked:
      return "file-locked";
    case ErrorKind::wrong_product:
      return std::string(records::wrong_product_text);
    case ErrorKind::busy:
      return "busy";
    case ErrorKind::api_refused:
      return error.message();
    default:
      return std::string(code_network);
  }
}

}  // namespace quarvel::tasks
