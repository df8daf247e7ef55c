// The progress record of a running task and the statistics of a finished install run, with their
// JSON forms ("progress" event payload, the "task_done" statistics).
#pragma once

#include <cstdint>
#include <string>

#include "core/json/writer.hpp"

namespace quarvel::install {

// Phase names of the install engine.
inline constexpr std::string_view phase_prepare = "prepare";
inline constexpr std::string_view phase_download = "download";
inline constexpr std::string_view phase_apply = "apply";
inline constexpr std::string_view phase_verify = "verify";

struct TaskProgress {
  std::string kind;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t speed_bps = 0;  // 0 while paused
  std::uint64_t files = 0;      // chunks in "download", files otherwise
  std::uint64_t total_files = 0;
  bool paused = false;

  // The phase has reached its total (a non-zero total).
  bool complete() const { return total_bytes != 0 && done_bytes >= total_bytes; }
  bool operator==(const TaskProgress&) const = default;
};

constexpr auto json_record(json::Tag<TaskProgress>) {
  return json::record<TaskProgress>("TaskProgress", json::required("kind", &TaskProgress::kind),
                                    json::required("doneBytes", &TaskProgress::done_bytes),
                                    json::required("totalBytes", &TaskProgress::total_bytes),
                                    json::required("speedBps", &TaskProgress::speed_bps),
                                    json::required("files", &TaskProgress::files),
                                    json::required("totalFiles", &TaskProgress::total_files),
                                    json::required("paused", &TaskProgress::paused));
}

struct TaskStats {
  std::uint64_t files_written = 0;
  std::uint64_t chunks_downloaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t chunks_reused = 0;
  std::uint64_t files_deleted = 0;
  bool operator==(const TaskStats&) const = default;
};

constexpr auto json_record(json::Tag<TaskStats>) {
  return json::record<TaskStats>("TaskStats",
                                 json::required("filesWritten", &TaskStats::files_written),
                                 json::required("chunksDownloaded", &TaskStats::chunks_downloaded),
                                 json::required("bytesDownloaded", &TaskStats::bytes_downloaded),
                                 json::required("chunksReused", &TaskStats::chunks_reused),
                                 json::required("filesDeleted", &TaskStats::files_deleted));
}

// The "progress" payload: compact, keys in declared order.
std::string write_task_progress(const TaskProgress& progress);
// The statistics as a generic value (keys in ascending byte order), for the "task_done" payload.
json::Sorted task_stats_json(const TaskStats& stats);

}  // namespace quarvel::install
