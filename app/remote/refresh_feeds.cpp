// The news, live look and picture stage of a refresh pass.
#include <optional>
#include <set>
#include <utility>

#include "app/remote/abandoned.hpp"
#include "app/remote/refresh_remote.hpp"
#include "core/content/feed_fetch.hpp"
#include "core/net/endpoints.hpp"

namespace quarvel::remote {
namespace {

// The cached data URL of url, when its entry is younger than the lifetime.
std::optional<std::string> cached_picture(state::Launcher& launcher, const std::string& url,
                                          const RefreshOptions& options) {
  // The clock is read once, before the lock, so the age is measured from the call and not from
  // when the cache becomes free.
  const auto now = options.now();
  return launcher.image_cache.with(
      [&](const std::map<std::string, state::CachedImage>& cache) -> std::optional<std::string> {
        const auto it = cache.find(url);
        if (it == cache.end())
          return std::nullopt;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.fetched);
        // The cast drops fractions, so with the default 1800 seconds an entry aged 1799.9 counts
        // as 1799 and is reused, while one aged exactly 1800 is fetched again.
        if (age >= options.timings.picture_lifetime)
          return std::nullopt;
        return it->second.data_url;
      });
}

}  // namespace

asio::awaitable<void> refresh_feeds(state::LauncherPtr launcher, net::HttpClient client,
                                    std::vector<std::string> sources, std::size_t winner,
                                    RefreshOptions options) {
  net::SourceHealth& health = *options.health;
  const std::vector<std::size_t> order = health.healthy_source_order(sources, winner);

  std::vector<records::NewsItem> items;
  std::size_t news_source = 0;
  for (const std::size_t p : order) {
    // Kept for the picture step: an item's image is joined to the base URL of the source that gave
    // the list, not to the winner's.
    news_source = p;
    items = co_await content::fetch_news(client, sources[p], health);
    if (co_await abandoned())
      co_return;
    if (!items.empty())
      break;
  }

  std::optional<records::LiveFeed> live;
  for (const std::size_t p : order) {
    auto answer = co_await content::fetch_live(client, sources[p], health);
    if (co_await abandoned())
      co_return;
    if (answer.kind == content::LiveAnswer::Kind::feed) {
      live = std::move(answer.feed);
      break;
    }
    // A missing answer does not end the search: it stands in as an empty look, and a feed from a
    // later source still replaces it. If no source answers with a feed or a missing, live stays
    // unset and the launcher's previous look remains.
    if (answer.kind == content::LiveAnswer::Kind::missing && !live)
      live = records::LiveFeed{};
  }
  if (live)
    launcher->live_feed.set(std::move(*live));

  std::set<std::string> used;
  std::vector<json::Sorted> objects;
  // Cut before the loop, so pictures are neither fetched nor kept in the cache for items that will
  // not be shown.
  if (items.size() > news_items_kept)
    items.resize(news_items_kept);
  for (records::NewsItem& item : items) {
    std::string image;
    if (const auto url = net::join_base_url(sources[news_source], item.image)) {
      // Marked before the lookup, so the clean-up below spares this URL even if its fetch fails.
      used.insert(*url);
      if (auto cached = cached_picture(*launcher, *url, options)) {
        image = std::move(*cached);
      } else if (auto fetched = co_await content::picture_data_url(client, *url)) {
        // Copied before the move into the cache on the next statement; the other order would read
        // a moved-from string. A failed fetch leaves image empty and the item is still listed.
        image = *fetched;
        launcher->image_cache.with([&](std::map<std::string, state::CachedImage>& cache) {
          cache.insert_or_assign(*url, state::CachedImage{options.now(), std::move(*fetched)});
        });
      }
    }
    // Leaving here skips the clean-up and the news store, so a half-built list never replaces the
    // held one; pictures already cached stay.
    if (co_await abandoned())
      co_return;
    objects.push_back(records::news_item_json(std::move(item), std::move(image)));
  }

  launcher->image_cache.with([&](std::map<std::string, state::CachedImage>& cache) {
    std::erase_if(cache, [&](const auto& entry) { return !used.contains(entry.first); });
  });
  launcher->news_feed.with([&](state::NewsFeed& feed) {
    // Equal objects leave rev as it is, so a changed rev means changed items.
    if (feed.items == objects)
      return;
    feed.items = std::move(objects);
    ++feed.rev;
  });
}

}  // namespace quarvel::remote
