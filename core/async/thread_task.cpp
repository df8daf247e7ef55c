// The error of a thread that would not start, and the set of threads nobody awaits.
#include "core/async/thread_task.hpp"

#include <cstdlib>

namespace quarvel::async {

Error thread_start_error(std::string_view what, const std::system_error& why) {
  return Error(std::string(what)).caused_by("cannot start a thread").caused_by(why.what());
}

ThreadSet::~ThreadSet() {
  std::list<ThreadTask<void>> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Each destructor waits for its thread's end.
}

Status ThreadSet::start(std::move_only_function<void()> fn, std::string what) {
  join_ended();
  auto started = ThreadTask<void>::try_start(std::move(fn), std::move(what));
  if (!started)
    return fail(std::move(started.error()));
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(*started));
  return {};
}

std::size_t ThreadSet::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadSet::join_ended() {
  std::list<ThreadTask<void>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->finished())
        ended.splice(ended.end(), threads_, it);
      it = next;
    }
  }
  // Joined outside the lock: each has ended its work and is only returning.
}

ThreadSet& background_threads() {
  static ThreadSet* const threads = [] {
    auto* set = new ThreadSet;
    // No thread that has ended is left unjoined by a normal exit.
    std::atexit([] { background_threads().join_ended(); });
    return set;
  }();
  return *threads;
}

}  // namespace quarvel::async
