// login, register and logout.
#include "app/commands/account_commands.hpp"

#include <utility>

#include "app/state/route.hpp"
#include "app/state/session.hpp"
#include "app/state/settings.hpp"
#include "core/api/service_requests.hpp"

namespace quarvel::commands {

// Signs the player in or out against the service and keeps the stored session in step. Signing in
// asks the service first and touches the shared launcher state only after a success, while signing
// out clears the local state first and talks to the service last. Both pick the API base and
// client from the current route just before their request.
asio::awaitable<Status> sign_in_command(state::LauncherPtr launcher, SignIn kind, std::string name,
                                        std::string password, bool remember) {
  auto [base, client] = state::api_base_for_route(*launcher);
  api::ApiContext context{std::move(base), std::move(client)};
  // Turns the reply body into a Session, so a reply it cannot read should surface through the same
  // failure check as a refused request.
  api::ReplyReader<state::Session> read = state::parse_session;
  auto request = kind == SignIn::login ? api::sign_in<state::Session>(std::move(context), name,
                                                                      password, std::move(read))
                                       : api::register_account<state::Session>(
                                             std::move(context), name, password, std::move(read));
  auto session = co_await std::move(request);
  // Returning here, before the first write, is what leaves an earlier session and its files as
  // they were.
  if (!session)
    co_return fail(
        std::move(session.error()).wrap(kind == SignIn::login ? "sign in" : "register an account"));
  launcher->session.set(std::move(*session));
  // Stored before the saves below, because save_session is handed the settings as well as the
  // session.
  launcher->settings.with([&](state::Settings& s) { s.remember = remember; });
  (void)state::save_settings(launcher->data_dir, launcher->settings);
  (void)state::save_session(launcher->data_dir, launcher->session, launcher->settings);
  co_return Status{};
}

asio::awaitable<void> logout_command(state::LauncherPtr launcher) {
  // Taking the session and clearing it happen under one hold of the lock, so of two overlapping
  // logouts just one gets the token and sends the request.
  auto held = launcher->session.with(
      [](std::optional<state::Session>& s) { return std::exchange(s, std::nullopt); });
  (void)state::save_session(launcher->data_dir, launcher->session, launcher->settings);
  if (!held)
    co_return;
  auto [base, client] = state::api_base_for_route(*launcher);
  auto request =
      api::sign_out(api::ApiContext{std::move(base), std::move(client)}, std::move(held->token));
  (void)co_await std::move(request);
}

}  // namespace quarvel::commands
