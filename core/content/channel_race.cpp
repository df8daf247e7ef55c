// The channel index race: probes as coroutines of their own, outcomes over one channel, the grace
// period as a deadline race over the answers still to come, and the drain of late answers.
#include "core/content/channel_race.hpp"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "core/async/spawn_logged.hpp"
#include "core/async/with_deadline.hpp"
#include "core/log/log.hpp"
#include "core/net/resumable_get.hpp"
#include "core/net/transient.hpp"

namespace quarvel::content {
namespace {

// One finished probe.
struct Outcome {
  std::size_t position = 0;
  std::string source;
  Result<records::ChannelIndex> index = records::ChannelIndex{};
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;

// What the race, its probes and the drain share. Outcomes are sent with try_send into a channel
// with room for every probe, so a probe never waits for a reader.
struct ProbeSet {
  ProbeSet(const asio::any_io_executor& executor, std::size_t count) : channel(executor, count) {}

  // Ends every probe at its current wait. Called on the race's executor, which the probes share.
  void cancel_all() {
    for (const auto& signal : signals)
      signal->emit(asio::cancellation_type::terminal);
  }

  OutcomeChannel channel;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
};

// Cancels the probes when the race ends without handing them to the drain (an abandoned race).
class AbandonGuard {
 public:
  explicit AbandonGuard(std::shared_ptr<ProbeSet> set) : set_(std::move(set)) {}
  ~AbandonGuard() {
    if (set_)
      set_->cancel_all();
  }
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  void release() { set_.reset(); }

 private:
  std::shared_ptr<ProbeSet> set_;
};

void start_probe(const std::shared_ptr<ProbeSet>& set, const asio::any_io_executor& executor,
                 const net::HttpClient& client, std::size_t position, const std::string& source) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  set->signals.push_back(signal);
  asio::co_spawn(
      executor, probe_request(client, source),
      asio::bind_cancellation_slot(
          signal->slot(),
          [set, position, source](std::exception_ptr e, Result<records::ChannelIndex> index) {
            if (e)
              index = fail(escaped_error("channels.json probe", e));
            set->channel.try_send(asio::error_code{}, Outcome{position, source, std::move(index)});
          }));
}

// Logs a failed probe and cools its source down when the failure is transient.
void note_failure(const Outcome& outcome, net::SourceHealth& health,
                  net::SourceHealth::Clock::duration cooldown) {
  log::log_line(fmt::format("launcher: {}/channels.json: {}", outcome.source,
                            outcome.index.error().full_text()));
  if (net::is_transient_error(outcome.index.error()))
    health.mark_failed(outcome.source, cooldown);
}

asio::awaitable<void> drain_probes(std::shared_ptr<ProbeSet> set, std::size_t remaining,
                                   net::SourceHealth& health,
                                   net::SourceHealth::Clock::duration cooldown) {
  while (remaining > 0) {
    Outcome outcome = co_await set->channel.async_receive(asio::use_awaitable);
    --remaining;
    if (outcome.index) {
      health.mark_ok(outcome.source);
    } else {
      note_failure(outcome, health, cooldown);
    }
  }
}

// The race's answers so far: the best index, and how many probes are still out.
struct Tally {
  struct Best {
    std::size_t position;
    std::string key;
    records::ChannelIndex index;
  };
  std::optional<Best> best;
  std::size_t running = 0;
  net::SourceHealth& health;
  net::SourceHealth::Clock::duration cooldown;

  void take(Outcome outcome) {
    --running;
    if (!outcome.index) {
      note_failure(outcome, health, cooldown);
      return;
    }
    health.mark_ok(outcome.source);
    std::string key = freshness_key(*outcome.index);
    if (!best || key > best->key || (key == best->key && outcome.position < best->position))
      best = Best{outcome.position, std::move(key), std::move(*outcome.index)};
  }
};

// Takes the answers until none is out. Each answer is taken as it is received, before the next
// wait, so an end of the grace period never loses one: what it did not receive goes to the drain.
asio::awaitable<void> take_the_rest(std::shared_ptr<ProbeSet> set, Tally& tally) {
  while (tally.running > 0)
    tally.take(co_await set->channel.async_receive(asio::use_awaitable));
}

}  // namespace

std::string freshness_key(const records::ChannelIndex& index) {
  std::string key;
  for (const auto& [channel, platforms] : index.channels) {
    for (const auto& [platform, entry] : platforms) {
      if (entry.created > key)
        key = entry.created;
    }
  }
  return key;
}

asio::awaitable<Result<records::ChannelIndex>> probe_request(net::HttpClient client,
                                                             std::string source) {
  auto body = co_await net::fetch_with_retry(client, fmt::format("{}/channels.json", source), 1,
                                             std::chrono::nanoseconds::zero());
  if (!body)
    co_return fail(std::move(body.error()));
  auto index = records::parse_channels_json(*body);
  if (!index)
    co_return fail(std::move(index.error()).wrap("parse channels.json"));
  co_return std::move(*index);
}

asio::awaitable<std::optional<RaceWin>> race_hosts(net::HttpClient client,
                                                   std::vector<std::string> sources,
                                                   std::vector<std::size_t> indices,
                                                   net::SourceHealth& health,
                                                   ContentTimings timings) {
  if (indices.empty())
    co_return std::nullopt;
  const auto cooldown = client.timings().source_cooldown;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto set = std::make_shared<ProbeSet>(executor, indices.size());
  AbandonGuard guard(set);
  for (const std::size_t p : indices)
    start_probe(set, executor, client, p, sources.at(p));

  Tally tally{
      .best = std::nullopt, .running = indices.size(), .health = health, .cooldown = cooldown};
  // A cancellation of the caller ends these waits with an exception; the guard ends the probes.
  while (tally.running > 0 && !tally.best)
    tally.take(co_await set->channel.async_receive(asio::use_awaitable));
  if (tally.running > 0) {
    // The first good answer is in: the others have the grace period more.
    auto rest = take_the_rest(set, tally);
    auto graced = async::with_deadline(std::move(rest), timings.race_grace);
    co_await std::move(graced);
  }

  if (tally.running > 0) {
    guard.release();
    async::spawn_logged(async::SerialExecutor(executor),
                        drain_probes(set, tally.running, health, cooldown), "channel index drain");
  }
  if (!tally.best)
    co_return std::nullopt;
  co_return RaceWin{tally.best->position, std::move(tally.best->index)};
}

asio::awaitable<Result<RaceWin>> fetch_channel_index(net::HttpClient client,
                                                     std::vector<std::string> sources,
                                                     net::SourceHealth& health,
                                                     ContentTimings timings) {
  if (sources.empty())
    co_return fail(Error(std::string(no_build_host_answers)));
  auto win = co_await race_hosts(client, sources, health.healthy_sources(sources), health, timings);
  if (win)
    co_return std::move(*win);

  std::vector<std::size_t> every(sources.size());
  for (std::size_t i = 0; i < every.size(); ++i)
    every[i] = i;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const auto wait : timings.further_race_waits) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
    win = co_await race_hosts(client, sources, every, health, timings);
    if (win)
      co_return std::move(*win);
  }
  co_return fail(Error(std::string(no_build_host_answers)));
}

}  // namespace quarvel::content
