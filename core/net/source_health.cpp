// The cool-down table of content sources and the orders built from it.
#include "core/net/source_health.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/text/utf8.hpp"

namespace quarvel::net {

std::string source_key(std::string_view url) {
  std::string_view key = text::trim_white_space(url);
  // The empty test must come first, since back() on an empty view is undefined; a URL of slashes
  // alone ends as the empty key.
  while (!key.empty() && key.back() == '/')
    key.remove_suffix(1);
  return std::string(key);
}

SourceHealth::SourceHealth(Now now) : now_(std::move(now)) {}

SourceHealth& SourceHealth::global() {
  static SourceHealth* table = new SourceHealth();  // never dropped: used until the process ends
  return *table;
}

void SourceHealth::mark_ok(std::string_view url) {
  const std::string key = source_key(url);
  std::lock_guard lock(mutex_);
  deadlines_.erase(key);
}

bool SourceHealth::mark_failed(std::string_view url, Clock::duration duration) {
  const std::string key = source_key(url);
  // Read before the lock is taken, so a clock passed to the constructor does not run under mutex_.
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = deadlines_.find(key);
  // An expired entry that cooling() has not yet removed counts as not cooling. After a 60 s mark
  // at second 0, a failure at 30 moves the deadline to 90 silently, and one at 100 logs again and
  // returns true.
  const bool was_cooling = it != deadlines_.end() && now < it->second;
  deadlines_[key] = now + duration;
  if (!was_cooling) {
    log::log_line(fmt::format("launcher: host {} unhealthy; skipping for {} s", url,
                              std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
  }
  return !was_cooling;
}

bool SourceHealth::cooling(std::string_view url) {
  const std::string key = source_key(url);
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = deadlines_.find(key);
  if (it == deadlines_.end())
    return false;
  // The deadline itself is already outside the cool-down: at exactly that moment the entry is
  // removed.
  if (now < it->second)
    return true;
  deadlines_.erase(it);
  return false;
}

std::vector<std::size_t> SourceHealth::healthy_sources(const std::vector<std::string>& sources) {
  std::vector<std::size_t> healthy;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Each call locks separately, so the list is not one snapshot; another thread may mark a
    // source between two lookups.
    if (!cooling(sources[i]))
      healthy.push_back(i);
  }
  return healthy.empty() ? rotate_hosts(sources.size(), 0) : healthy;
}

std::vector<std::size_t> SourceHealth::healthy_source_order(const std::vector<std::string>& sources,
                                                            std::size_t start) {
  // With four sources and start 2 the rotation is 2, 3, 0, 1; if source 3 cools, the result is 2,
  // 0, 1.
  const std::vector<std::size_t> rotation = rotate_hosts(sources.size(), start);
  std::vector<std::size_t> healthy;
  for (const std::size_t i : rotation) {
    if (!cooling(sources[i]))
      healthy.push_back(i);
  }
  return healthy.empty() ? rotation : healthy;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> SourceHealth::split_hosts_by_health(
    const std::vector<std::size_t>& indices, const std::vector<std::string>& sources) {
  std::pair<std::vector<std::size_t>, std::vector<std::size_t>> out;
  for (const std::size_t i : indices) {
    // The bounds test guards sources[i]; an index past the list lands in the first half without a
    // lookup. Unlike the orders above there is no fallback, so the first half is empty when every
    // given source cools.
    const bool cools = i < sources.size() && cooling(sources[i]);
    (cools ? out.second : out.first).push_back(i);
  }
  return out;
}

void mark_source_ok(std::string_view url) {
  SourceHealth::global().mark_ok(url);
}
bool mark_source_failed(std::string_view url, SourceHealth::Clock::duration duration) {
  return SourceHealth::global().mark_failed(url, duration);
}
bool source_cooling(std::string_view url) {
  return SourceHealth::global().cooling(url);
}
std::vector<std::size_t> healthy_sources(const std::vector<std::string>& sources) {
  return SourceHealth::global().healthy_sources(sources);
}
std::vector<std::size_t> healthy_source_order(const std::vector<std::string>& sources,
                                              std::size_t start) {
  return SourceHealth::global().healthy_source_order(sources, start);
}
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split_hosts_by_health(
    const std::vector<std::size_t>& indices, const std::vector<std::string>& sources) {
  return SourceHealth::global().split_hosts_by_health(indices, sources);
}

std::vector<std::size_t> rotate_hosts(std::size_t count, std::size_t start) {
  std::vector<std::size_t> out;
  out.reserve(count);
  // start is reduced first so that a huge value cannot overflow the sum: count 3 and start 7 give
  // 1, 2, 0. A count of 0 never enters the loop, which keeps the modulo from dividing by zero.
  for (std::size_t i = 0; i < count; ++i)
    out.push_back((start % count + i) % count);
  return out;
}

}  // namespace quarvel::net
