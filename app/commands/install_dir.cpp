// The install folder choice.
#include "app/commands/install_dir.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "app/state/route.hpp"
#include "app/state/settings.hpp"
#include "app/state/task.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::commands {

// Lets the player choose the install folder without blocking a thread. pick_folder turns the
// shell's callback into an awaitable: it posts to the shell, opens the picker there, and posts the
// answer back to the executor of the waiting coroutine. pick_install_dir checks the run state,
// awaits the picker with no lock held, then checks again before it stores the choice.
asio::awaitable<app::PickResult> pick_folder(app::ShellPtr shell, std::filesystem::path start) {
  auto initiation = [shell = std::move(shell), start = std::move(start)](auto handler) mutable {
    // Counts as outstanding work on the coroutine's executor, so its context does not run dry
    // while the picker is open.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // Taken before the capture moves shell away; the posted closure then owns the shell.
    auto* target = shell.get();
    target->post([shell = std::move(shell), start = std::move(start), handler = std::move(handler),
                  work = std::move(work)]() mutable {
      shell->pick_folder(std::move(start), [handler = std::move(handler), work = std::move(work)](
                                               app::PickResult answer) mutable {
        auto executor = work.get_executor();
        // Completing the handler inside the callback would resume the coroutine on the picker's
        // thread.
        asio::post(executor,
                   [handler = std::move(handler), answer = std::move(answer),
                    work = std::move(work)]() mutable { std::move(handler)(std::move(answer)); });
      });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(app::PickResult)>(
      std::move(initiation), asio::use_awaitable);
}

asio::awaitable<Status> pick_install_dir(state::LauncherPtr launcher, app::ShellPtr shell) {
  std::string current;
  auto free = launcher->active_task.with([&](const install::TaskControlPtr& active) {
    auto checked = state::check_run_state(*launcher, active);
    if (checked)
      current = launcher->settings.with([](const state::Settings& s) { return s.install_dir; });
    return checked;
  });
  if (!free)
    co_return free;

  auto picking = pick_folder(std::move(shell), state::existing_ancestor(current));
  app::PickResult picked = co_await std::move(picking);
  if (!picked)
    co_return fail(std::move(picked.error()));
  // The result has two layers: an error above is the picker's failure, an empty optional here is a
  // cancelled picker, which counts as done.
  if (!*picked)
    co_return Status{};
  // settings.json holds UTF-8 text: a folder whose name is not UTF-8 cannot be kept, as a choice
  // that is not a local path cannot.
  std::string chosen = (*picked)->string();
  if (!text::is_valid_utf8(chosen))
    co_return Status{};

  // If an update started while the picker was open, this check refuses and the chosen folder is
  // dropped, leaving install_dir as it was.
  free = launcher->active_task.with([&](const install::TaskControlPtr& active) {
    auto checked = state::check_run_state(*launcher, active);
    if (checked)
      launcher->settings.with([&](state::Settings& s) { s.install_dir = std::move(chosen); });
    return checked;
  });
  // The save below runs after the run-state lock is released, and its own failure does not change
  // the answer.
  if (!free)
    co_return free;
  (void)state::save_settings(launcher->data_dir, launcher->settings);
  co_return Status{};
}

}  // namespace quarvel::commands
