// The page's codes: every code the native side sends the page, in one table, and page_code, the
// one place an Error becomes the code the page shows.
//
// A code reaches the page as the rejection of a command or as the "error" of a "task_done". It is
// made once, at the reply (app/commands/reply.hpp) or at a task's end (app/tasks/long_task.hpp),
// from the error's kind, never from its wording: a full disk is "disk-full" however deep it started
// and whatever its text says. Two kinds carry their code instead: refused (a rule of the launcher
// said no: the game runs, a task is active, a bad channel or link, no session, nothing installed)
// and api_refused (the service's answer); each holds the code as the message it was made with,
// which the wraps above it never change. The page's texts for the codes live in ui/texts.js; a code
// without a text of its own there shows the page's default text, and the table says which those
// are, so a test can hold the two together.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/api/api_request.hpp"
#include "core/base/error.hpp"
#include "core/records/manifest_check.hpp"

namespace quarvel::page_codes {

// How the page shows a code.
enum class Shown {
  own_text,      // its own entry in the page's error texts
  default_text,  // the page's default error text (the code is still the reply)
  cancel,        // never a text: a cancelled task's "task_done" says {"cancelled": true}
};

struct PageCode {
  std::string_view text;
  Shown shown;
};

// The failures of the install engine and the tasks, by kind.
inline constexpr PageCode cancelled{"cancelled", Shown::cancel};
inline constexpr PageCode disk_full{"disk-full", Shown::own_text};
inline constexpr PageCode hash_mismatch{"hash-mismatch", Shown::own_text};
inline constexpr PageCode file_locked{"file-locked", Shown::own_text};
inline constexpr PageCode wrong_product{records::wrong_product_text, Shown::own_text};
// Every failure without a code of its own, and the service's answers that name none (made by
// core/api, which passes the service's own codes on as they are).
inline constexpr PageCode network{api::code_network, Shown::own_text};
inline constexpr PageCode bad_credentials{api::code_bad_credentials, Shown::own_text};
// The refusals of a start while something else holds the launcher.
inline constexpr PageCode busy{"busy", Shown::own_text};
inline constexpr PageCode running{"running", Shown::own_text};
// The play flow's and the report upload's.
inline constexpr PageCode session_expired{"session-expired", Shown::own_text};
inline constexpr PageCode not_installed{"not-installed", Shown::own_text};
inline constexpr PageCode start_failed{"start-failed", Shown::own_text};
// set_channel's and open_site_url's, which the page shows with its default text.
inline constexpr PageCode bad_channel{"bad channel", Shown::default_text};
inline constexpr PageCode bad_url{"bad-url", Shown::default_text};
inline constexpr PageCode url_not_allowed{"url-not-allowed", Shown::default_text};
inline constexpr PageCode open_failed{"open-failed", Shown::default_text};

// Every code above: what the native side can send besides the service's own codes and
// "http-{status}" (api::http_status_code), which pass through and show the default text unless
// the page knows them.
inline constexpr std::array all_codes{cancelled,     disk_full,       hash_mismatch,   file_locked,
                                      wrong_product, network,         bad_credentials, busy,
                                      running,       session_expired, not_installed,   start_failed,
                                      bad_channel,   bad_url,         url_not_allowed, open_failed};

// The refusal of a launcher rule: kind refused, the code as its message.
Error refusal(const PageCode& code);
// A failure the page is told of by code: the code as the message, cause (the failure as it was
// understood below, whose text the log keeps) under it. Kind refused.
Error coded(const PageCode& code, const Error& cause);

// The code of a failure, from its kind: cancelled, disk_full, hash_mismatch, file_locked,
// wrong_product and busy have theirs; refused and api_refused give the code they were made with;
// every other kind is "network".
std::string page_code(const Error& error);

// Whether the error carries its code (refused, api_refused) rather than taking its kind's.
bool carries_code(const Error& error);

}  // namespace quarvel::page_codes
