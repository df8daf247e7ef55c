// The HTTP clients: builders, the Transfer handle's waits (coroutine and blocking), whole requests.
#include "core/net/http_client.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <type_traits>

#include "core/net/curl_loop.hpp"

namespace quarvel::net {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

Clock::time_point deadline_after(Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout >= Clock::time_point::max() - now)
    return Clock::time_point::max();
  return now + timeout;
}

// Turns an asio completion handler into a completion the curl loop may call from its thread: the
// handler runs on its own executor, which is kept busy (a work guard) until then, and a
// cancellation of the awaiting operation cancels the transfer.
template <typename T, typename Handler>
detail::Completion<T> async_completion(Handler handler,
                                       const std::shared_ptr<detail::TransferState>& state) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([state](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none)
        state->cancel();
    });
  }
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](Result<T> result) mutable {
    auto executor = work.get_executor();
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    // Released only once post() has returned: until then the executor's context cannot run out
    // of work and be destroyed while post() is still waking one of its threads.
    work.reset();
  };
}

template <typename T>
detail::Completion<T> promise_completion(std::promise<Result<T>> promise) {
  return [promise = std::move(promise)](Result<T> result) mutable {
    promise.set_value(std::move(result));
  };
}

Error no_transfer_error() {
  return Error("no transfer", ErrorKind::invalid);
}
Error loop_thread_error() {
  return Error("blocking wait on the HTTP client's own thread", ErrorKind::invalid);
}

Error body_limit_error(std::uint64_t max_body) {
  return Error::format(ErrorKind::too_large, "response body exceeds limit ({} bytes)", max_body);
}

// A Content-Length that announces more than max_body refuses the body before any of it is kept.
bool announced_too_large(const ResponseHead& head, std::uint64_t max_body) {
  const auto length = head.headers.first("Content-Length");
  if (!length)
    return false;
  std::uint64_t n = 0;
  for (const char c : *length) {
    if (c < '0' || c > '9')
      return false;
    if (n > (UINT64_MAX - 9) / 10)
      return true;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n > max_body;
}

}  // namespace

// ---- Headers

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::append_to_last(std::string_view more) {
  if (items_.empty())
    return;
  items_.back().second += ' ';
  items_.back().second += more;
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (iequals(n, name))
      return std::string_view(v);
  }
  return std::nullopt;
}

// ---- Transfer

Transfer::Transfer(std::shared_ptr<detail::CurlLoop> loop,
                   std::shared_ptr<detail::TransferState> state)
    : loop_(std::move(loop)), state_(std::move(state)) {}

Transfer& Transfer::operator=(Transfer&& other) noexcept {
  if (this != &other) {
    if (state_)
      state_->cancel();
    state_ = std::move(other.state_);
    loop_ = std::move(other.loop_);
  }
  return *this;
}

Transfer::~Transfer() {
  if (state_)
    state_->cancel();
}

void Transfer::cancel() {
  if (state_)
    state_->cancel();
}

// The two waits are plain functions over async_initiate rather than coroutines: a lambda
// temporary inside a co_await expression is destroyed twice by g++ 12 (its coroutine temporaries
// bug), which here freed the transfer under the waiter.
namespace {

template <typename T>
struct WaitInitiation {
  std::shared_ptr<detail::TransferState> state;
  Clock::time_point until;

  template <typename Handler>
  void operator()(Handler handler) const {
    // This object lives in the awaiting coroutine's frame, which ends once the handler has run;
    // the wait below still touches the transfer after handing the handler on, so it holds the
    // transfer by a reference of its own.
    const std::shared_ptr<detail::TransferState> keep = state;
    if (!keep) {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(Result<T>(fail(no_transfer_error())));
      });
      return;
    }
    auto done = async_completion<T>(std::move(handler), keep);
    if constexpr (std::is_same_v<T, HeadWait>) {
      keep->wait_head(until, std::move(done));
    } else {
      keep->wait_body(until, std::move(done));
    }
  }
};

}  // namespace

asio::awaitable<Result<HeadWait>> Transfer::head(Clock::duration timeout) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HeadWait>)>(
      WaitInitiation<HeadWait>{state_, deadline_after(timeout)}, asio::use_awaitable);
}

asio::awaitable<Result<BodyRead>> Transfer::next(Clock::duration timeout) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<BodyRead>)>(
      WaitInitiation<BodyRead>{state_, deadline_after(timeout)}, asio::use_awaitable);
}

Result<HeadWait> Transfer::head_blocking(Clock::duration timeout) {
  if (!state_)
    return fail(no_transfer_error());
  if (state_->core->on_loop_thread())
    return fail(loop_thread_error());
  std::promise<Result<HeadWait>> promise;
  auto future = promise.get_future();
  state_->wait_head(deadline_after(timeout), promise_completion<HeadWait>(std::move(promise)));
  return future.get();
}

Result<BodyRead> Transfer::next_blocking(Clock::duration timeout) {
  if (!state_)
    return fail(no_transfer_error());
  if (state_->core->on_loop_thread())
    return fail(loop_thread_error());
  std::promise<Result<BodyRead>> promise;
  auto future = promise.get_future();
  state_->wait_body(deadline_after(timeout), promise_completion<BodyRead>(std::move(promise)));
  return future.get();
}

// ---- HttpClient

ClientOptions set_user_agent(ClientOptions options) {
  options.user_agent = std::string(constants::user_agent);
  return options;
}

Result<HttpClient> HttpClient::build(ClientOptions options) {
  if (options.tls.pins == nullptr || options.tls.pins->empty()) {
    return fail(ErrorKind::invalid, "no certificate in the pin file");
  }
  // curl offers ALPN from the HTTP version it is told: "http/1.1" alone for HTTP/1.1 only, or
  // nothing at all. Other lists cannot be honoured exactly, so they are refused.
  const bool alpn_ok =
      options.tls.alpn.empty() ||
      (options.http1_only && options.tls.alpn == std::vector<std::string>{"http/1.1"});
  if (!alpn_ok)
    return fail(ErrorKind::invalid, "unsupported ALPN list for the HTTP client");
  auto loops = std::make_shared<Loops>();
  const std::size_t count = std::max<std::size_t>(options.loops, 1);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = detail::CurlLoop::start(options);
    if (!loop)
      return fail(std::move(loop.error()));
    loops->push_back(std::move(*loop));
  }
  return HttpClient(std::move(loops));
}

Transfer HttpClient::start(Request request) const {
  // The loop with the fewest transfers in flight; the first of them on a tie, so that a client
  // used for one transfer at a time keeps to one loop and its connections.
  const std::shared_ptr<detail::CurlLoop>* chosen = &loops_->front();
  for (const auto& loop : *loops_) {
    if (loop->core()->in_flight() < (*chosen)->core()->in_flight())
      chosen = &loop;
  }
  const auto& core = (*chosen)->core();
  auto state = std::make_shared<detail::TransferState>(core, std::move(request));
  core->enqueue(state);
  return Transfer(*chosen, std::move(state));
}

const Timings& HttpClient::timings() const {
  return loops_->front()->core()->options().timings;
}

std::vector<std::size_t> HttpClient::transfers_by_loop() const {
  std::vector<std::size_t> loads;
  loads.reserve(loops_->size());
  for (const auto& loop : *loops_)
    loads.push_back(loop->core()->in_flight());
  return loads;
}

asio::awaitable<Result<Response>> HttpClient::send(Request request, std::uint64_t max_body) const {
  Transfer transfer = start(std::move(request));
  auto head = co_await transfer.head();
  if (!head)
    co_return fail(std::move(head.error()));
  if (!*head)
    co_return fail(ErrorKind::timeout, "no response head");
  if (announced_too_large(**head, max_body))
    co_return fail(body_limit_error(max_body));
  Response response{std::move(**head), {}};
  for (;;) {
    auto read = co_await transfer.next();
    if (!read)
      co_return fail(std::move(read.error()));
    if (read->kind == BodyRead::Kind::end)
      break;
    if (read->kind != BodyRead::Kind::piece)
      continue;
    if (read->bytes.size() > max_body - response.body.size())
      co_return fail(body_limit_error(max_body));
    response.body += read->bytes;
  }
  co_return response;
}

Result<Response> HttpClient::send_blocking(Request request, std::uint64_t max_body) const {
  Transfer transfer = start(std::move(request));
  auto head = transfer.head_blocking();
  if (!head)
    return fail(std::move(head.error()));
  if (!*head)
    return fail(ErrorKind::timeout, "no response head");
  if (announced_too_large(**head, max_body))
    return fail(body_limit_error(max_body));
  Response response{std::move(**head), {}};
  for (;;) {
    auto read = transfer.next_blocking();
    if (!read)
      return fail(std::move(read.error()));
    if (read->kind == BodyRead::Kind::end)
      break;
    if (read->kind != BodyRead::Kind::piece)
      continue;
    if (read->bytes.size() > max_body - response.body.size())
      return fail(body_limit_error(max_body));
    response.body += read->bytes;
  }
  return response;
}

// ---- builders

namespace {
// One loop received and decrypted about 600 MB/s of chunk bodies here and was the install's limit
// on a large release; four leave it to the disk and the decode.
constexpr std::size_t download_loops = 4;
}  // namespace

Result<HttpClient> download_client() {
  auto tls = build_tls_config();
  if (!tls)
    return fail(std::move(tls.error()));
  return download_client(std::move(*tls), Timings{});
}

Result<HttpClient> download_client(TlsConfig tls, Timings timings) {
  tls.alpn = {"http/1.1"};
  ClientOptions options;
  options.tls = std::move(tls);
  options.http1_only = true;
  options.max_idle_connections = 32;
  options.tcp_nodelay = true;
  options.timings = timings;
  options.loops = download_loops;
  return HttpClient::build(set_user_agent(std::move(options)));
}

Result<HttpClient> api_client() {
  auto tls = build_tls_config();
  if (!tls)
    return fail(std::move(tls.error()));
  return api_client(std::move(*tls), Timings{});
}

Result<HttpClient> api_client(TlsConfig tls, Timings timings) {
  ClientOptions options;
  options.tls = std::move(tls);
  options.timings = timings;
  return HttpClient::build(set_user_agent(std::move(options)));
}

// ---- status texts

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

Error status_error(int status, std::string_view url) {
  return Error::format(ErrorKind::http_status, "HTTP status {} {} for url ({})", status,
                       reason_phrase(status), url);
}

}  // namespace quarvel::net
