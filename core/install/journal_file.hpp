// The one-write append that the local index's journal is made of.
//
// Blocking file work; safe from any thread, though only one task appends to a journal at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace quarvel::install {

struct AppendOptions {
  // fdatasync the journal after the write, so the records survive a power loss.
  bool sync = false;
};

// Appends record to file with a single write, creating the file (0644 less the umask) when it is
// missing and never opening it through a link. When the file is not empty and does not end in a
// line feed (a record torn by a crash), the same write starts with a line feed, so the torn line
// stays a line of its own and never swallows this record. Errors are io or disk_full and name the
// file. record may hold several lines: they reach the file in the same single write.
Status append_record(const std::filesystem::path& file, std::string_view record,
                     const AppendOptions& options = {});

}  // namespace quarvel::install
