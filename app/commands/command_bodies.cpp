// The command bodies of the table.
#include "app/commands/command_bodies.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/commands/account_commands.hpp"
#include "app/commands/install_dir.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/commands/state_commands.hpp"
#include "app/legacy_cleanup/legacy_cleanup_task.hpp"
#include "app/reports/report_upload.hpp"
#include "app/state/task.hpp"
#include "app/tasks/update_tasks.hpp"

namespace quarvel::commands {

namespace {

// Joins the command table to the modules that do the work: each body takes what it needs from the
// environment and the checked arguments, makes its call and turns the outcome into an Answer. The
// coroutine bodies return that answer to the task that runs them, while the synchronous ones send
// it on the reply themselves. Where the called function gives nothing to report, the page gets
// null.
tasks::TaskEnv task_env(const CommandEnv& env) {
  return tasks::TaskEnv{env.launcher, env.sink, env.executor,
                        install::EngineEnv{env.pool, env.engine_limits, env.health}, env.refresh};
}

reports::ReportEnv report_env(const CommandEnv& env) {
  return reports::ReportEnv{
      system::SystemEnv{.shell = env.shell, .launcher = env.launcher, .pool = env.pool}, env.sink};
}

}  // namespace

// The command already yields an Answer, so it is returned without the answer() conversion that
// other bodies apply. A newsRev that was null or absent arrives as nullopt.
asio::awaitable<Answer> body_get_state(CommandEnv env, Arguments args) {
  auto task = get_state_command(env.launcher, args.news_rev("newsRev"),
                                SnapshotEnv{.pool = env.pool, .plan = env.plan}, env.clock);
  co_return co_await std::move(task);
}

asio::awaitable<Answer> body_login(CommandEnv env, Arguments args) {
  // Login and register differ only in the SignIn value they pass; the credentials are copied out
  // of the arguments, which stay owned by this coroutine.
  auto task = sign_in_command(env.launcher, SignIn::login, args.text("name"), args.text("password"),
                              args.flag("remember"));
  co_return answer(co_await std::move(task));
}

asio::awaitable<Answer> body_register(CommandEnv env, Arguments args) {
  auto task = sign_in_command(env.launcher, SignIn::register_account, args.text("name"),
                              args.text("password"), args.flag("remember"));
  co_return answer(co_await std::move(task));
}

// The page gets null whatever the service said, since logout_command returns nothing. The answer
// still waits for the sign-out request when a session was held.
asio::awaitable<Answer> body_logout(CommandEnv env, Arguments) {
  auto task = logout_command(env.launcher);
  co_await std::move(task);
  co_return answer_null();
}

asio::awaitable<Answer> body_pick_install_dir(CommandEnv env, Arguments) {
  auto task = pick_install_dir(env.launcher, env.shell);
  co_return answer(co_await std::move(task));
}

// There is no await here: start_update returns its result directly, and that result is the whole
// answer to the page.
asio::awaitable<Answer> body_start_update(CommandEnv env, Arguments) {
  co_return answer(tasks::start_update(task_env(env)));
}

asio::awaitable<Answer> body_start_repair(CommandEnv env, Arguments) {
  co_return answer(tasks::start_repair(task_env(env)));
}

// The answer is sent once the check has ended, and it carries no outcome: null tells the page that
// the check is over, not what it found.
asio::awaitable<Answer> body_check_server(CommandEnv env, Arguments) {
  auto task = check_server_command(env.launcher, env.refresh);
  co_await std::move(task);
  co_return answer_null();
}

// The play flow runs on its own environment, env.play, and not on the members the other bodies
// use.
asio::awaitable<Answer> body_play(CommandEnv env, Arguments) {
  auto task = play::launch_game(env.play);
  co_return answer(co_await std::move(task));
}

asio::awaitable<Answer> body_send_report(CommandEnv env, Arguments) {
  auto task = reports::send_report_command(report_env(env));
  co_return answer(co_await std::move(task));
}

asio::awaitable<Answer> body_report_preview(CommandEnv env, Arguments) {
  auto task = reports::report_preview_command(report_env(env));
  co_return co_await std::move(task);
}

// The patch may be any JSON value, null and non-objects included, because the row asks only that
// it be present. The page is answered null whatever set_settings made of it.
void body_set_settings(const CommandEnv& env, const Arguments& args, Reply& reply) {
  set_settings(*env.launcher, args.value("patch"));
  reply.send(answer_null());
}

// Unlike set_settings, the outcome is passed on, so a refused channel reaches the page as a
// failure.
void body_set_channel(const CommandEnv& env, const Arguments& args, Reply& reply) {
  reply.send(answer(set_channel(*env.launcher, args.text("channel"))));
}

void body_mark_news_read(const CommandEnv& env, const Arguments& args, Reply& reply) {
  mark_news_read(*env.launcher, args.text("id"));
  reply.send(answer_null());
}

void body_ack_legacy_cleanup_notice(const CommandEnv& env, const Arguments&, Reply& reply) {
  legacy_cleanup::ack_legacy_cleanup_notice(*env.launcher);
  reply.send(answer_null());
}

// Pause and resume are handed the event sink along with the launcher; cancel gets the launcher
// alone. All three answer null at once, with no word on whether a task was there to act on.
void body_pause(const CommandEnv& env, const Arguments&, Reply& reply) {
  state::pause_task(*env.launcher, *env.sink);
  reply.send(answer_null());
}

void body_resume(const CommandEnv& env, const Arguments&, Reply& reply) {
  state::resume_task(*env.launcher, *env.sink);
  reply.send(answer_null());
}

void body_cancel(const CommandEnv& env, const Arguments&, Reply& reply) {
  state::cancel_task(*env.launcher);
  reply.send(answer_null());
}

// The opener and the sites come from the environment, so a test can follow a link without starting
// a browser.
void body_open_site_url(const CommandEnv& env, const Arguments& args, Reply& reply) {
  reply.send(answer(site::open_site_url(args.text("pathOrUrl"), env.opener, env.sites)));
}

void body_restart_launcher(const CommandEnv& env, const Arguments&, Reply& reply) {
  // A restart that goes ahead ends this process: the page's call ends with it, unanswered.
  if (auto restarted = env.shell->restart(); !restarted) {
    reply.send(fail(std::move(restarted.error())));
    // Keeps a failed restart from going on to abandon a reply that has just been sent.
    return;
  }
  // Reached only when restart() reported success; the reply is let go on purpose without an
  // answer.
  reply.abandon();
}

}  // namespace quarvel::commands
