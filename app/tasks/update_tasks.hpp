// The update and repair tasks: the start_update and start_repair command bodies, the first step
// that refreshes the remote data and takes the channel's manifest, the install engine's run (after
// the repair scan for a repair), and the "task_done" payloads with the page's failure codes.
//
// Both run through the one long-task lifecycle (long_task.hpp: the start check, the first
// progress record, the install folder's lock, exactly one "task_done"); the lock is taken after the
// first step, before the first write. Every failure is logged once: "launcher: {download|verify}
// failed: {full error text}". The page's code comes from the error's kind (page_code), never from
// its wording.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/tasks/long_task.hpp"
#include "core/base/error.hpp"
#include "core/json/writer.hpp"
#include "core/records/manifest.hpp"

namespace quarvel::tasks {

// The two task kinds as the page names them in "task_done".
inline constexpr std::string_view kind_download = "download";
inline constexpr std::string_view kind_verify = "verify";

// The command bodies: done when the task started (the command replies null), else the start's
// refusal ("running" or "busy").
[[nodiscard]] Status start_update(const TaskEnv& env);
[[nodiscard]] Status start_repair(const TaskEnv& env);

// The first step of both tasks: "cancelled" when cancelled before or after the refresh; the
// refresh awaited to its end, or for at most the known-manifest budget (3 s) when the channel's
// manifest is already known (then abandoned); the channel's held manifest itself (shared, not
// copied: a later refresh replaces the held pointer, not what the task reads); when there is none,
// an error of kind network that names the channel (the page's "network"); "this build is not
// QUARVEL" (wrong_product) when it is another product's.
asio::awaitable<Result<records::SharedManifest>> update_driver_step(const TaskEnv& env,
                                                                    install::TaskControlPtr control,
                                                                    std::string channel);

}  // namespace quarvel::tasks
