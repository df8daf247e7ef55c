// The account commands login, register and logout, on the service's account requests.
//
// The API base follows the route (the relay API on the relay route). No lock is held while a
// request is awaited; login and register take the session lock, then (after it) the settings lock,
// never both; logout takes only the session lock. The sign-out is local first: the page is signed
// out even when the service cannot be reached.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "app/state/launcher.hpp"
#include "core/base/error.hpp"

namespace quarvel::commands {

enum class SignIn { login, register_account };

// Sends the credentials unchanged; on success the new session is held, remember stored and
// settings.json then session.json saved; else the request's failure (its code kept: the service's
// own, "bad-credentials", "http-{}", or a failure the page is told "network" of), with nothing
// changed.
asio::awaitable<Status> sign_in_command(state::LauncherPtr launcher, SignIn kind, std::string name,
                                        std::string password, bool remember);

// Drops the held session and brings session.json in line, then, when there was one, tells the
// service with its token and ignores the outcome.
asio::awaitable<void> logout_command(state::LauncherPtr launcher);

}  // namespace quarvel::commands
