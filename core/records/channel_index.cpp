// The channel index reader and the lookup of a channel's build.
#include "core/records/channel_index.hpp"

#include <utility>

#include "core/records/input_bound.hpp"

namespace quarvel::records {

// Turns the text of a channel index into nested maps, refusing oversized input before any JSON is
// read, and finds one build by channel and then by platform.
Result<ChannelIndex> parse_channels_json(std::string_view bytes) {
  if (auto s = check_input_size(bytes); !s)
    return fail(std::move(s.error()));
  return json::parse<ChannelIndex>(bytes);
}

std::optional<ChannelEntry> find_channel_build(const ChannelIndex& index, std::string_view channel,
                                               std::string_view platform) {
  // The map has no transparent comparator, so the view is copied into a string key.
  const auto builds = index.channels.find(std::string(channel));
  if (builds == index.channels.end())
    return std::nullopt;
  const auto entry = builds->second.find(std::string(platform));
  if (entry == builds->second.end())
    return std::nullopt;
  // Returned as a copy, which stays valid after the index is gone.
  return entry->second;
}

}  // namespace quarvel::records
