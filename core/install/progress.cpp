// JSON forms of the task progress and statistics records.
#include "core/install/progress.hpp"

namespace quarvel::install {

std::string write_task_progress(const TaskProgress& progress) {
  return json::write_record_compact(progress);
}

json::Sorted task_stats_json(const TaskStats& stats) {
  return json::to_sorted(stats);
}

}  // namespace quarvel::install
