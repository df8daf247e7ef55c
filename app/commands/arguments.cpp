// Argument extraction: the members of the argument object and their typed reading.
#include "app/commands/arguments.hpp"

#include <fmt/format.h>

#include "core/json/reader.hpp"

namespace quarvel::commands {

namespace {

// Reads the whole text as one value of the argument's type; the reader's message on failure.
std::optional<std::string> type_check(ArgType type, std::string_view raw) {
  Status read;
  switch (type) {
    case ArgType::news_rev: {
      auto v = json::parse<std::optional<std::uint64_t>>(raw);
      read = v ? Status{} : Status(std::unexpected(v.error()));
      break;
    }
    case ArgType::text: {
      auto v = json::parse<std::string>(raw);
      read = v ? Status{} : Status(std::unexpected(v.error()));
      break;
    }
    case ArgType::boolean: {
      auto v = json::parse<bool>(raw);
      read = v ? Status{} : Status(std::unexpected(v.error()));
      break;
    }
    case ArgType::any: {
      auto v = json::parse_value(raw);
      read = v ? Status{} : Status(std::unexpected(v.error()));
      break;
    }
    case ArgType::launcher:
    case ArgType::app:
      break;
  }
  if (!read)
    return read.error().full_text();
  return std::nullopt;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Arguments Arguments::read(std::string args_json) {
  Arguments out;
  out.json_ = std::move(args_json);
  json::Reader r(out.json_);
  auto members = [&]() -> Status {
    auto type = r.peek();
    if (!type)
      return fail(type.error());
    if (*type != json::ValueType::object)
      return fail(r.type_error("a map"));
    if (auto s = r.begin_object(); !s)
      return s;
    for (;;) {
      auto key = r.next_key();
      if (!key)
        return fail(key.error());
      if (!*key)
        break;
      std::string name(**key);
      const std::size_t from = r.offset();
      if (auto s = r.skip_value(); !s)
        return s;
      // A repeated key keeps its later value.
      out.members_.insert_or_assign(std::move(name), std::pair{from, r.offset()});
    }
    return r.finish();
  }();
  if (!members) {
    out.unreadable_ = members.error().full_text();
    out.members_.clear();
  }
  return out;
}

std::optional<std::string_view> Arguments::member(std::string_view key) const {
  auto it = members_.find(key);
  if (it == members_.end())
    return std::nullopt;
  return std::string_view(json_).substr(it->second.first, it->second.second - it->second.first);
}

std::optional<std::string> Arguments::check(const CommandRow& row) const {
  for (const ArgSpec& arg : row.args) {
    if (arg.type == ArgType::launcher || arg.type == ArgType::app)
      continue;
    if (unreadable_)
      return invalid_args(arg.key, row.name, *unreadable_);
    auto raw = member(arg.key);
    if (!raw) {
      if (arg.type == ArgType::news_rev)
        continue;  // absent: the page holds no news
      return invalid_args(arg.key, row.name, missing_key(row.name, arg.key));
    }
    if (auto bad = type_check(arg.type, *raw))
      return invalid_args(arg.key, row.name, *bad);
  }
  return std::nullopt;
}

std::string Arguments::text(std::string_view key) const {
  auto raw = member(key);
  auto v = raw ? json::parse<std::string>(*raw) : Result<std::string>();
  return v ? *v : std::string();
}

bool Arguments::flag(std::string_view key) const {
  auto raw = member(key);
  auto v = raw ? json::parse<bool>(*raw) : Result<bool>(false);
  return v && *v;
}

std::optional<std::uint64_t> Arguments::news_rev(std::string_view key) const {
  auto raw = member(key);
  if (!raw)
    return std::nullopt;
  auto v = json::parse<std::optional<std::uint64_t>>(*raw);
  return v ? *v : std::nullopt;
}

nlohmann::json Arguments::value(std::string_view key) const {
  auto raw = member(key);
  if (!raw)
    return nullptr;
  auto v = json::parse_value(*raw);
  return v ? std::move(*v) : nlohmann::json();
}

}  // namespace quarvel::commands
