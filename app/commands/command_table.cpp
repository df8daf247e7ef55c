// The command table.
#include "app/commands/command_table.hpp"

#include <algorithm>

#include "app/commands/command_bodies.hpp"

namespace quarvel::commands {

namespace {

// Holds the commands as constant data and finds a row by its name. Each row refers to its argument
// list through a span, which owns nothing, so the lists are named constants with static storage.
// Within a list the order matters: arguments are checked from first to last and the first bad one
// decides the answer.
constexpr ArgSpec l{"l", ArgType::launcher};
constexpr ArgSpec app{"app", ArgType::app};

constexpr std::array<ArgSpec, 2> args_l_news{l, {"newsRev", ArgType::news_rev}};
// With both name and remember missing, the page hears about name, as it comes first.
constexpr std::array<ArgSpec, 4> args_credentials{
    l, {"name", ArgType::text}, {"password", ArgType::text}, {"remember", ArgType::boolean}};
constexpr std::array<ArgSpec, 1> args_l{l};
// Neither entry is read from the page, so commands with this list cannot be refused for their
// arguments.
constexpr std::array<ArgSpec, 2> args_app_l{app, l};
constexpr std::array<ArgSpec, 1> args_app{app};
constexpr std::array<ArgSpec, 2> args_patch{l, {"patch", ArgType::any}};
constexpr std::array<ArgSpec, 2> args_channel{l, {"channel", ArgType::text}};
constexpr std::array<ArgSpec, 2> args_id{l, {"id", ArgType::text}};
constexpr std::array<ArgSpec, 1> args_link{{{"pathOrUrl", ArgType::text}}};

// The array is sized by command_count: a row too many does not compile, but a row too few leaves
// an empty row with no name and no body, so the count and the rows must change together. Rows that
// give no FailureText report failures by code.
constexpr std::array<CommandRow, command_count> table{{
    {"get_state", args_l_news, nullptr, body_get_state, FailureText::full_text},
    {"login", args_credentials, nullptr, body_login},
    {"register", args_credentials, nullptr, body_register},
    {"logout", args_l, nullptr, body_logout},
    {"pick_install_dir", args_app_l, nullptr, body_pick_install_dir, FailureText::full_text},
    {"start_update", args_app_l, nullptr, body_start_update},
    {"start_repair", args_app_l, nullptr, body_start_repair},
    {"check_server", args_l, nullptr, body_check_server},
    {"play", args_app_l, nullptr, body_play},
    {"send_report", args_app_l, nullptr, body_send_report},
    {"report_preview", args_app_l, nullptr, body_report_preview},
    {"set_settings", args_patch, body_set_settings, nullptr},
    {"set_channel", args_channel, body_set_channel, nullptr},
    {"mark_news_read", args_id, body_mark_news_read, nullptr},
    {"ack_legacy_cleanup_notice", args_l, body_ack_legacy_cleanup_notice, nullptr},
    {"pause", args_app_l, body_pause, nullptr},
    {"resume", args_app_l, body_resume, nullptr},
    {"cancel", args_l, body_cancel, nullptr},
    {"open_site_url", args_link, body_open_site_url, nullptr},
    {"restart_launcher", args_app, body_restart_launcher, nullptr, FailureText::full_text},
}};

}  // namespace

std::span<const CommandRow, command_count> command_table() {
  return table;
}

// Compares the names one by one, so "Login" does not find "login". The pointer is into the
// constant table and stays valid for the whole run.
const CommandRow* find_command(std::string_view name) {
  auto it = std::ranges::find(table, name, &CommandRow::name);
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quarvel::commands
