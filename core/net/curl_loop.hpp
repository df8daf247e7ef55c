// The curl loop behind an HttpClient: one thread, one curl multi handle, every curl easy handle.
//
// Internal to the network module. A TransferState is shared by its Transfer handle and the loop;
// its mutex guards what crosses between them (the head, unread body bytes, the end, the pending
// wait, the cancel and resume requests). The loop alone touches the curl handles. A waiter is
// completed exactly once, never under the mutex, and never runs user code on the loop thread: the
// async completions post to the waiter's executor, the blocking ones fulfil a promise.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/net/http_client.hpp"

namespace quarvel::net::detail {

template <typename T>
using Completion = std::move_only_function<void(Result<T>)>;

// Unread body bytes above which the transfer stops receiving until its reader takes them.
inline constexpr std::size_t max_buffered_body = 1024 * 1024;

class LoopCore;

struct TransferState {
  TransferState(std::shared_ptr<LoopCore> core, Request request);
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;

  // Called from the Transfer handle's threads.
  void wait_head(Clock::time_point deadline, Completion<HeadWait> done);
  void wait_body(Clock::time_point deadline, Completion<BodyRead> done);
  void cancel();

  const std::shared_ptr<LoopCore> core;
  const Request request;

  enum class Wait { none, head, body };

  std::mutex mutex;
  // --- guarded by mutex
  bool head_ready = false;
  ResponseHead head;
  std::string body;  // received, not yet read
  bool finished = false;
  std::optional<Error> error;  // how a finished transfer failed
  bool cancel_requested = false;
  bool paused = false;  // the loop stopped receiving (too much unread)
  bool resume_requested = false;
  Wait wait = Wait::none;
  Clock::time_point deadline;
  Completion<HeadWait> head_waiter;
  Completion<BodyRead> body_waiter;

  // --- loop thread only
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  ResponseHead building;  // the header block being received
  bool in_block = false;
};

// Everything the loop thread works on. Shared by the CurlLoop handle, the loop thread and the
// transfers (which only call wake() and enqueue()).
class LoopCore {
 public:
  LoopCore(ClientOptions options, CURLM* multi);
  ~LoopCore();
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  const ClientOptions& options() const { return options_; }

  // Any thread.
  void enqueue(std::shared_ptr<TransferState> state);
  void wake();
  void stop();

  // The loop thread's body; returns after stop().
  void run();
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_.load(); }
  // Transfers enqueued and not finished yet (any thread; a moment's count).
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  void add_transfer(const std::shared_ptr<TransferState>& state);
  void finish(const std::shared_ptr<TransferState>& state, std::optional<Error> error);
  void remove_handle(TransferState& state);
  // Handles cancel and resume requests and passed deadlines; returns the next deadline.
  Clock::time_point scan(Clock::time_point now);

  const ClientOptions options_;
  CURLM* const multi_;
  std::atomic<std::thread::id> loop_thread_{};
  std::atomic<std::size_t> in_flight_{0};

  std::mutex queue_mutex_;
  std::vector<std::shared_ptr<TransferState>> queue_;  // guarded by queue_mutex_
  bool stopping_ = false;                              // guarded by queue_mutex_

  std::vector<std::shared_ptr<TransferState>> active_;  // loop thread only
};

// The handle that owns the loop thread: stopping and joining it when the last client or transfer
// lets go.
class CurlLoop {
 public:
  static Result<std::shared_ptr<CurlLoop>> start(ClientOptions options);
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  const std::shared_ptr<LoopCore>& core() const { return core_; }

 private:
  explicit CurlLoop(std::shared_ptr<LoopCore> core);
  std::shared_ptr<LoopCore> core_;
  std::thread thread_;
};

}  // namespace quarvel::net::detail
