// Content-source health: the process-wide cool-down table and the source orders derived from it.
//
// A content source that fails in a way that looks like a network problem (is_transient_error)
// is put into a cool-down and skipped by the orders below until the cool-down ends or a request
// to it succeeds. One table serves the whole process (the refresh, the channel index race and the
// install engine share it), created on first use and never dropped; one mutex guards it, taken for
// one lookup or update at a time. The cool-down log line is written under that mutex, so the
// health lock comes before the log lock, never after it. Sources are keyed by their URL trimmed of
// Unicode White_Space and of every trailing '/'. Nothing here fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::net {

// The key of a source URL: trimmed of White_Space at both ends, then of every trailing '/'.
std::string source_key(std::string_view url);

class SourceHealth {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A table on the given monotonic clock (tests pass their own).
  explicit SourceHealth(Now now = &Clock::now);
  SourceHealth(const SourceHealth&) = delete;
  SourceHealth& operator=(const SourceHealth&) = delete;

  // The process-wide table on the steady clock.
  static SourceHealth& global();

  // Ends the source's cool-down, if any.
  void mark_ok(std::string_view url);
  // Puts the source into cool-down until now + duration, replacing an earlier deadline (later or
  // earlier). Only when it was not already cooling it logs "launcher: host {} unhealthy; skipping
  // for {} s" (the URL as given, the whole seconds) and returns true.
  bool mark_failed(std::string_view url, Clock::duration duration);
  // Whether the source cools now; an entry whose deadline has come is removed.
  bool cooling(std::string_view url);

  // The indices of the sources that are not cooling, in list order; every index when all cool.
  std::vector<std::size_t> healthy_sources(const std::vector<std::string>& sources);
  // The rotation (start + i) mod n without the cooling sources; the whole rotation when all cool.
  std::vector<std::size_t> healthy_source_order(const std::vector<std::string>& sources,
                                                std::size_t start);
  // The given indices split into (not cooling, cooling), each in the given order.
  std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split_hosts_by_health(
      const std::vector<std::size_t>& indices, const std::vector<std::string>& sources);

 private:
  Now now_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> deadlines_;  // guarded by mutex_
};

// The same operations on the process-wide table.
void mark_source_ok(std::string_view url);
bool mark_source_failed(std::string_view url, SourceHealth::Clock::duration duration);
bool source_cooling(std::string_view url);
std::vector<std::size_t> healthy_sources(const std::vector<std::string>& sources);
std::vector<std::size_t> healthy_source_order(const std::vector<std::string>& sources,
                                              std::size_t start);
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split_hosts_by_health(
    const std::vector<std::size_t>& indices, const std::vector<std::string>& sources);

// The indices (start + i) mod count for i = 0 .. count - 1, with no health test.
std::vector<std::size_t> rotate_hosts(std::size_t count, std::size_t start);

}  // namespace quarvel::net
