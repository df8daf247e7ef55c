// The one reading of the page's messages.
#include "app/startup/page_message.hpp"

#include "core/base/constants.hpp"
#include "core/base/error.hpp"
#include "core/json/reader.hpp"

namespace quarvel::startup {

// Reads one message, or one argument object, over the text it was made with.
class PageMessageReader {
 public:
  explicit PageMessageReader(std::string_view text) : reader_(text) {}

  // The members of the object that starts here, each as the place of its value, the later of a
  // repeated key kept.
  Status find_members(PageArgs::Places& members) {
    if (auto s = reader_.begin_object(); !s)
      return s;
    for (;;) {
      auto key = reader_.next_key();
      if (!key)
        return fail(key.error());
      if (!*key)
        return {};
      std::string name(**key);
      const std::size_t from = reader_.offset();
      if (auto s = reader_.skip_value(); !s)
        return s;
      members.insert_or_assign(std::move(name), std::pair{from, reader_.offset()});
    }
  }

  // An argument object on its own: its members, or why it is none.
  void read_args(PageArgs& args) {
    auto read = [&]() -> Status {
      auto type = reader_.peek();
      if (!type)
        return fail(type.error());
      if (*type != json::ValueType::object)
        return fail(reader_.type_error("a map"));
      if (auto s = find_members(args.members_); !s)
        return s;
      return reader_.finish();
    }();
    if (!read) {
      args.unreadable_ = read.error().full_text();
      args.members_.clear();
    }
  }

  // The whole message; the arguments' places are kept in message (which owns the text).
  Status read_message(PageMessage& message, std::string& text) {
    auto type = reader_.peek();
    if (!type)
      return fail(type.error());
    if (*type != json::ValueType::object)
      return fail(reader_.type_error("a map"));
    if (auto s = reader_.begin_object(); !s)
      return s;
    std::optional<PageArgs> args;
    for (;;) {
      auto key = reader_.next_key();
      if (!key)
        return fail(key.error());
      if (!*key)
        break;
      const std::string name(**key);
      if (std::string* field = text_member(message, name)) {
        if (auto s = read_text(*field); !s)
          return s;
        continue;
      }
      if (name != "args") {
        if (auto s = reader_.skip_value(); !s)
          return s;
        continue;
      }
      args.emplace();
      args->from_ = reader_.offset();
      auto value_type = reader_.peek();
      if (!value_type)
        return fail(value_type.error());
      if (*value_type == json::ValueType::object) {
        if (auto s = find_members(args->members_); !s)
          return s;
      } else if (auto s = reader_.skip_value(); !s) {
        return s;
      }
      args->to_ = reader_.offset();
      if (*value_type != json::ValueType::object) {
        // The arguments' error, as it reads on their own text.
        args->unreadable_ = PageArgs::read(text.substr(args->from_, args->to_ - args->from_))
                                .unreadable_.value_or(std::string());
      }
    }
    if (auto s = reader_.finish(); !s)
      return s;
    if (args) {
      args->message_ = std::move(text);
      message.args = std::move(args);
    }
    return {};
  }

 private:
  static std::string* text_member(PageMessage& message, std::string_view name) {
    if (name == "kind")
      return &message.kind;
    if (name == "cmd")
      return &message.cmd;
    if (name == "module")
      return &message.module;
    if (name == "op")
      return &message.op;
    if (name == "event")
      return &message.event;
    return nullptr;
  }

  // A text member's value; one of another type reads as empty.
  Status read_text(std::string& field) {
    auto type = reader_.peek();
    if (!type)
      return fail(type.error());
    if (*type != json::ValueType::string) {
      field.clear();
      return reader_.skip_value();
    }
    auto value = reader_.read_string();
    if (!value)
      return fail(value.error());
    field = std::move(*value);
    return {};
  }

  json::Reader reader_;
};

PageArgs PageArgs::read(std::string args_json) {
  PageArgs args;
  args.message_ = std::move(args_json);
  args.to_ = args.message_.size();
  PageMessageReader(args.message_).read_args(args);
  return args;
}

std::optional<std::string_view> PageArgs::member(std::string_view key) const {
  auto it = members_.find(key);
  if (it == members_.end())
    return std::nullopt;
  return std::string_view(message_).substr(it->second.first, it->second.second - it->second.first);
}

std::string_view PageArgs::text() const {
  return std::string_view(message_).substr(from_, to_ - from_);
}

std::optional<PageMessage> read_page_message(std::string text) {
  if (text.size() > constants::max_outside_bytes)
    return std::nullopt;
  PageMessage message;
  // The reader reads the text where it is; read_message moves it into the arguments at the end.
  const std::string_view view = text;
  PageMessageReader reader(view);
  if (!reader.read_message(message, text))
    return std::nullopt;
  return message;
}

}  // namespace quarvel::startup
