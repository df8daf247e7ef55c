// The remote refresh: one pass that brings the Launcher's picture of the service up to date.
//
// A pass is the only writer of the Launcher's remote parts: server_status, channel_index,
// manifests, channel_errors (refresh_remote) and live_feed, image_cache, news_feed
// (refresh_feeds). It checks that the API host of the route accepts connections, races the content
// sources for the channel index, fetches the release manifest of every channel whose build
// changed (the compressed form first, with fail-over between sources, checked against the index's
// digest), and last the news, live look and news pictures. Every store replaces a whole value under
// its own lock, held only to copy a value in or out, so passes may overlap (the periodic loop, the
// check_server command, an update task) and the later store wins; a pass abandoned at one of its
// waits keeps the stores it made. A pass returns nothing and never fails.
//
// Every request goes over the service client (a handle taken at the start of the pass), content
// requests included; every response body is capped at 64 MiB. Log lines: "launcher: manifest
// {channel}: {error}" for a channel whose manifest no source gave, besides those of the content
// fetches.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "app/remote/remote_options.hpp"
#include "app/state/launcher.hpp"

namespace quarvel::remote {

asio::awaitable<void> refresh_remote(state::LauncherPtr launcher, RefreshOptions options = {});

// The last stage of a pass: news from the first source (healthy ones from the winner on) that has
// a non-empty list, the live look from the first that has one (a 404 counts as an empty look),
// the first five items' pictures as data URLs through the picture cache, and a new news revision
// when the page's objects changed.
asio::awaitable<void> refresh_feeds(state::LauncherPtr launcher, net::HttpClient client,
                                    std::vector<std::string> sources, std::size_t winner,
                                    RefreshOptions options = {});

// News items kept per pass.
inline constexpr std::size_t news_items_kept = 5;

}  // namespace quarvel::remote
