// Task start and finish, the progress reporter and the task control commands' effects.
#include "app/state/task.hpp"

#include "app/page_codes/page_codes.hpp"

namespace quarvel::state {

// Keeps the Launcher's one task slot, active_task, through which the running task and the page
// affect each other. task_start_check puts a new control in the slot, a reporter stores and pushes
// progress only while its own control is there, and end_task empties the slot and tells the page.
// Pause, resume, cancel and limit changes reach the task through that same control. Reports,
// pauses and ends hold task_events from their store to their push.
std::uint64_t rate_limit_bytes(std::uint64_t limit_mbps) {
  constexpr std::uint64_t max_unshifted = std::uint64_t{1} << 44;
  // The shift multiplies by 1,048,576, so 5 gives 5,242,880 and 0 stays 0, no limit. 2^44 shifted
  // by 20 would wrap to 0 and lift the limit, so values from there on take the largest number.
  if (limit_mbps >= max_unshifted)
    return std::numeric_limits<std::uint64_t>::max();
  return limit_mbps << 20;
}

Status check_run_state(const Launcher& launcher, const install::TaskControlPtr& active) {
  if (launcher.game_running.load())
    return fail(page_codes::refusal(page_codes::running));
  if (active)
    return fail(page_codes::refusal(page_codes::busy));
  return {};
}

Result<install::TaskControlPtr> task_start_check(Launcher& launcher) {
  return launcher.active_task.with(
      [&](install::TaskControlPtr& active) -> Result<install::TaskControlPtr> {
        if (auto free = check_run_state(launcher, active); !free)
          return fail(std::move(free.error()));
        active = std::make_shared<install::TaskControl>(launcher.rate_limit->load());
        return active;
      });
}

void finish_task(Launcher& launcher) {
  launcher.active_task.with([&](install::TaskControlPtr& active) {
    launcher.task_progress.set(std::nullopt);
    active.reset();
  });
}

void end_task(Launcher& launcher, EventSink& sink, std::string payload_json) {
  std::lock_guard order(launcher.task_events);
  finish_task(launcher);
  sink.emit(event_task_done, std::move(payload_json));
}

void mark_paused(install::TaskProgress& progress, bool paused) {
  progress.paused = paused;
  if (paused)
    progress.speed_bps = 0;
}

void emit_progress(EventSink& sink, const install::TaskProgress& progress) {
  sink.emit(event_progress, install::write_task_progress(progress));
}

ProgressReporter::ProgressReporter(std::shared_ptr<Launcher> launcher,
                                   std::shared_ptr<EventSink> sink, install::TaskControlPtr control,
                                   ProgressTimings timings, Clock clock)
    : launcher_(std::move(launcher)),
      sink_(std::move(sink)),
      control_(std::move(control)),
      timings_(timings),
      clock_(std::move(clock)) {}

void ProgressReporter::operator()(const install::TaskProgress& reported) {
  std::lock_guard order(launcher_->task_events);
  // A report counted before a pause or resume carries the state of that moment; the snapshot and
  // the push take the task's state now, so a late report never undoes the page's pause.
  install::TaskProgress progress = reported;
  mark_paused(progress, control_->paused());
  // The snapshot is stored only while this task is the active one; holding active_task around the
  // store keeps finish_task from interleaving.
  const bool active = launcher_->active_task.with([&](const install::TaskControlPtr& current) {
    // Compares the control's identity, not its contents. The reporter keeps its control alive, so
    // a later task's control cannot have the same address.
    if (current != control_)
      return false;
    launcher_->task_progress.set(progress);
    return true;
  });
  if (!active)
    return;

  bool skip = false;
  const auto now = clock_();
  // A first report, a new kind, a changed pause state or a complete phase passes at once. Time
  // counts from the last report pushed: after one at 0 ms, those at 50 and 100 ms are skipped and
  // one at 130 ms goes out.
  if (last_ && last_->kind == progress.kind && !progress.complete() &&
      last_->paused == progress.paused) {
    const auto elapsed = now > last_->at ? now - last_->at : std::chrono::nanoseconds::zero();
    skip = elapsed < timings_.emit_interval;
  }
  if (skip)
    return;
  last_ = Emitted{now, progress.kind, progress.paused};
  emit_progress(*sink_, progress);
}

ProgressReporterPtr make_progress_reporter(std::shared_ptr<Launcher> launcher,
                                           std::shared_ptr<EventSink> sink,
                                           install::TaskControlPtr control) {
  return std::make_shared<ProgressReporter>(std::move(launcher), std::move(sink),
                                            std::move(control));
}

namespace {

void set_paused(Launcher& launcher, EventSink& sink, bool paused) {
  std::lock_guard order(launcher.task_events);
  // Copied out under the locks so that the push can follow their release; it stays empty, and
  // nothing is pushed, without a task or a snapshot.
  std::optional<install::TaskProgress> marked;
  launcher.active_task.with([&](const install::TaskControlPtr& active) {
    if (!active)
      return;
    active->set_paused(paused);
    launcher.task_progress.with([&](std::optional<install::TaskProgress>& snapshot) {
      if (!snapshot)
        return;
      // Resuming clears only the flag: the speed stays 0 until the next report.
      mark_paused(*snapshot, paused);
      marked = snapshot;
    });
  });
  if (marked)
    emit_progress(sink, *marked);
}

}  // namespace

void pause_task(Launcher& launcher, EventSink& sink) {
  set_paused(launcher, sink, true);
}
void resume_task(Launcher& launcher, EventSink& sink) {
  set_paused(launcher, sink, false);
}

// The slot stays filled after a cancel, so new starts are refused as busy until the task is
// finished.
void cancel_task(Launcher& launcher) {
  launcher.active_task.with([](const install::TaskControlPtr& active) {
    if (active)
      active->cancel();
  });
}

void apply_rate_limit(Launcher& launcher, std::uint64_t limit_mbps) {
  const std::uint64_t bytes = rate_limit_bytes(limit_mbps);
  // The shared value must change first. A start reads it under the active_task lock, so it either
  // sees the new limit or has its control updated below.
  launcher.rate_limit->store(bytes);
  launcher.active_task.with([&](const install::TaskControlPtr& active) {
    if (active)
      active->limit.store(bytes);
  });
}

}  // namespace quarvel::state
