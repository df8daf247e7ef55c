// The signed-in account and session.json: the reader, the compact writer and the serialised save.
//
// Owns session.json in the data folder. It exists only while a session is held and the player
// asked to be remembered (Settings::remember). save_session makes the data folder owner-only
// (0700), then writes the file through the one atomic write: a temporary file
// ".session.json.tmp.{pid}.{n}" created exclusively and owner-only (0600), flushed and renamed
// over session.json (n from the write's process-wide counter; when 32 names in a row are taken the
// save fails with "failed to allocate temp file").
// Saves are serialised by one process-wide save lock held from the copy of the session to the
// rename (or removal), so a sign-out is never undone by a save that started before it. The token is
// a secret: it never reaches a log line or an error text (reader errors describe no string value).
// save_session runs on any thread; it takes the `session` and `settings` locks one after the other,
// never together. Errors are io (or disk_full) and name the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/settings.hpp"
#include "core/base/error.hpp"
#include "core/base/guarded.hpp"
#include "core/json/reader.hpp"

namespace quarvel::state {

struct Session {
  std::string token;  // the service's access token; a secret
  std::string name;   // the account name shown by the page
  std::int64_t player_id = 0;

  bool operator==(const Session&) const = default;
};

// token and name are required in both forms; playerId may be left out of both (0).
constexpr auto json_record(json::Tag<Session>) {
  return json::record<Session>("Session", json::required("token", &Session::token),
                               json::required("name", &Session::name),
                               json::defaulted("playerId", &Session::player_id));
}

// Reads session.json or a sign-in reply. The error is the reader's text with line and column;
// where the reader would quote a string value, the value is left out, so the token never shows.
Result<Session> parse_session(std::string_view bytes);

// session.json's text: compact, keys "token", "name", "playerId" in this order.
std::string session_to_json(const Session& session);

// Brings data_dir/session.json in line with the session and settings.remember: written when a
// session is held and remember is true, removed otherwise (a failed removal is ignored). A failed
// write is logged as "launcher: save session.json failed: {}" and returned; the in-memory session
// is unaffected and nothing is retried.
Status save_session(const std::filesystem::path& data_dir,
                    const Guarded<std::optional<Session>>& session,
                    const Guarded<Settings>& settings);

}  // namespace quarvel::state
