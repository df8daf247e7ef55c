// The progress payload and the statistics object, byte for byte.
#include "core/install/progress.hpp"

#include <gtest/gtest.h>

namespace quarvel::install {
namespace {

// Compares the serialized text whole, so a renamed, reordered, added or dropped key fails just as
// a wrong value does.
TEST(TaskProgressJson, PayloadKeysInDeclaredOrder) {
  const TaskProgress p{"download", 10, 20, 0, 1, 2, true};
  EXPECT_EQ(write_task_progress(p),
            R"({"kind":"download","doneBytes":10,"totalBytes":20,"speedBps":0,"files":1,)"
            R"("totalFiles":2,"paused":true})");
}

TEST(TaskStatsJson, KeysInAscendingByteOrder) {
  EXPECT_EQ(json::write_compact(task_stats_json({})),
            R"({"bytesDownloaded":0,"chunksDownloaded":0,"chunksReused":0,"filesDeleted":0,)"
            R"("filesWritten":0})");
  // Five distinct values show which field feeds which key: the third initializer comes out as
  // bytesDownloaded and the first as filesWritten, so a swapped mapping fails.
  const TaskStats s{1, 2, 3, 4, 5};
  EXPECT_EQ(json::write_compact(task_stats_json(s)),
            R"({"bytesDownloaded":3,"chunksDownloaded":2,"chunksReused":4,"filesDeleted":5,)"
            R"("filesWritten":1})");
}

}  // namespace
}  // namespace quarvel::install
