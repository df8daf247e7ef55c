// The channel index (channels.json of every content source) and the lookup of a channel's build.
//
// Pure values and functions, safe from any thread. The launcher never writes channels.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"

namespace quarvel::records {

// The current build of one channel on one platform.
struct ChannelEntry {
  std::string version{};
  std::uint64_t size = 0;         // bytes, as the service states it
  std::string created{};          // compared as text by the channel index race
  std::string manifest_sha256{};  // of the build's current.json; not checked here

  bool operator==(const ChannelEntry&) const = default;
};

// Builds by channel name, then by platform name; both maps in byte order of their keys.
struct ChannelIndex {
  std::map<std::string, std::map<std::string, ChannelEntry>> channels{};

  bool operator==(const ChannelIndex&) const = default;
};

constexpr auto json_record(json::Tag<ChannelEntry>) {
  return json::record<ChannelEntry>(
      "ChannelEntry", json::required("version", &ChannelEntry::version),
      json::required("size", &ChannelEntry::size),
      json::required("created", &ChannelEntry::created),
      json::required("manifest_sha256", &ChannelEntry::manifest_sha256));
}

constexpr auto json_record(json::Tag<ChannelIndex>) {
  return json::record<ChannelIndex>("ChannelIndex",
                                    json::required("channels", &ChannelIndex::channels));
}

// Reads channels.json strictly: any bad entry fails the whole index. A repeated channel or
// platform key keeps its later value. Inputs above constants::max_outside_bytes are refused
// (too_large). The caller adds its context ("parse channels.json").
Result<ChannelIndex> parse_channels_json(std::string_view bytes);

// The entry under channels[channel][platform], both keys compared byte for byte; none when the
// channel is missing or has no build for that platform.
std::optional<ChannelEntry> find_channel_build(const ChannelIndex& index, std::string_view channel,
                                               std::string_view platform);

}  // namespace quarvel::records
