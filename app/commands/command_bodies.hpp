// The bodies the command table names, one per command: each reads its checked arguments and calls
// the module that does the work.
#pragma once

#include <asio/awaitable.hpp>

#include "app/commands/arguments.hpp"
#include "app/commands/command_env.hpp"
#include "app/commands/reply.hpp"

namespace quarvel::commands {

// Declares the functions whose addresses the command table stores, so each signature has to match
// AsyncBody or SyncBody exactly. The awaitable ones take the environment and the arguments by
// value: a coroutine can outlive the call that started it, and a reference parameter could dangle
// after the first suspension. Their answer is the value they return.
asio::awaitable<Answer> body_get_state(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_login(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_register(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_logout(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_pick_install_dir(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_start_update(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_start_repair(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_check_server(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_play(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_send_report(CommandEnv env, Arguments args);
asio::awaitable<Answer> body_report_preview(CommandEnv env, Arguments args);

// From here on the bodies run to their end inside the dispatcher's call, so references to its
// environment, arguments and reply are enough. None of them may keep those references after
// returning.
void body_set_settings(const CommandEnv& env, const Arguments& args, Reply& reply);
void body_set_channel(const CommandEnv& env, const Arguments& args, Reply& reply);
void body_mark_news_read(const CommandEnv& env, const Arguments& args, Reply& reply);
void body_ack_legacy_cleanup_notice(const CommandEnv& env, const Arguments& args, Reply& reply);
void body_pause(const CommandEnv& env, const Arguments& args, Reply& reply);
void body_resume(const CommandEnv& env, const Arguments& args, Reply& reply);
void body_cancel(const CommandEnv& env, const Arguments& args, Reply& reply);
void body_open_site_url(const CommandEnv& env, const Arguments& args, Reply& reply);
void body_restart_launcher(const CommandEnv& env, const Arguments& args, Reply& reply);

}  // namespace quarvel::commands
