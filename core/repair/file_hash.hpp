// The SHA-256 of game files on disk for the repair scan: several files hashed at once, each read in
// order with the task's pause gate between pieces, the verdicts given back in file order.
//
// Blocking file work. The calling thread and up to scan_threads - 1 helper threads (EngineLimits)
// each take the next file; with scan_read_ahead a thread that meets a file larger than a part of
// its buffer gets a reader thread of its own for it (read_ahead.hpp), and small files are read
// scan_batch_files at a time through the kernel's submission ring (platform/file_batch.hpp) when
// there is one. Every thread is joined before hash_files returns. Reads only; links are followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/install/engine_limits.hpp"
#include "core/install/task_control.hpp"
#include "core/text/sha256.hpp"

namespace quarvel::repair {

// One file to read and the length it must have. No file: the file fails without being looked at.
struct FileCheck {
  std::optional<std::filesystem::path> file;
  std::uint64_t size = 0;
};

// A file read whole with the expected length: its last-write time taken before the read
// (platform::last_write_time_ns) and the SHA-256 of its content, raw: no text is made for it, as
// the caller only compares it with the manifest's.
struct FileDigest {
  std::uint64_t mtime = 0;
  text::Sha256Digest sha256{};

  bool operator==(const FileDigest&) const = default;
};

// What hash_files tells of each file, in file order: its index, its digest or none, and how many
// of its bytes went to on_piece before (all of them for a digest; fewer for a file that failed).
using OnFile = std::function<void(std::size_t, std::optional<FileDigest>, std::uint64_t)>;

// Reads and hashes every file. on_piece gets the length of each piece as it is hashed, from any of
// the scan's threads at the same time (it must be safe for that). on_file gets each file's
// verdict in file order, one call at a time, from whichever scan thread finished the file that was
// due: none when the file is missing, is no regular file, has another length, cannot be opened or
// read, or turns out longer or shorter while it is read (files of another length are not read at
// all). Files are taken in order, at most scan_files_ahead past the oldest one not yet given to
// on_file. Before each file and each piece the pause gate holds while the task is paused; a cancel
// ends the whole read with "cancelled" (cancelled): each thread stops before its next piece and no
// verdict follows. An exception from a callback or the digest ends the read the same way and is
// rethrown here once every thread has stopped.
Status hash_files(std::span<const FileCheck> files, const install::TaskControl& control,
                  const std::function<void(std::uint64_t)>& on_piece, const OnFile& on_file,
                  const install::EngineLimits& limits = {});

// One file of a scan over a base folder: its path below the base, '/'-separated and already
// found safe to join to it (a manifest path), and the length it must have. An empty path: the file
// fails without being looked at.
struct FileRef {
  std::string_view path;
  std::uint64_t size = 0;
};

// The same over count files below base, each file's reference asked for when its file is taken,
// on the scan thread that takes it (ref_of must be safe to call from several threads at once; the
// path it gives must stay valid until the scan ends): a long list costs no list of paths up front.
// Each scan thread keeps the folder of the files it reads open and opens each file by its name
// in it, so a run of files in one folder costs no path walk and no folder lookup per file; a
// folder that does not open fails its files without another try.
using RefOf = std::function<FileRef(std::size_t)>;
Status hash_files(const std::filesystem::path& base, std::size_t count, const RefOf& ref_of,
                  const install::TaskControl& control,
                  const std::function<void(std::uint64_t)>& on_piece, const OnFile& on_file,
                  const install::EngineLimits& limits = {});

}  // namespace quarvel::repair
