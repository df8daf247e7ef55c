// The curl loop: the thread that owns the multi handle, runs every transfer and ends every wait.
#include "core/net/curl_loop.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <string_view>

#include "core/async/task_token.hpp"

namespace quarvel::net::detail {

using async::cancelled_error;

namespace {

// Poll at least this often, so a missed wake-up costs at most this much.
constexpr int max_poll_ms = 1000;

// Sets curl up once per process, however many loops are started. call_once makes a second caller
// wait for the first, so start() never creates a multi handle too early.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer that closes its end makes a write raise SIGPIPE, which would end the process; curl
    // and OpenSSL report the failed write as an error instead once the signal is ignored.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Maps a curl result to an error kind. The text is curl's detailed message from the transfer's
// error buffer, or the general text for the code when the buffer is empty.
Error transfer_error(CURLcode code, const char* buffer) {
  std::string text =
      buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      // The pin check is the only verifier the handshake runs, so a refused peer is a pin miss.
      return Error("certificate pin mismatch", ErrorKind::connect).caused_by(std::move(text));
    // These are of the connect kind. on_ssl_context returns CURLE_SSL_CERTPROBLEM when the TLS
    // set-up fails, so that case ends here too.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return Error(std::move(text), ErrorKind::connect);
    // curl gives this code for the connect timeout as well as the total one, so a slow connect is
    // a timeout here and not a connect error.
    case CURLE_OPERATION_TIMEDOUT:
      return Error(std::move(text), ErrorKind::timeout);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(std::move(text), ErrorKind::invalid);
    default:
      return Error(std::move(text), ErrorKind::network);
  }
}

Error no_head_error() {
  return Error("connection closed before the response head", ErrorKind::network);
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* arg) {
  const auto* tls = static_cast<const TlsConfig*>(arg);
  if (tls == nullptr || !apply_tls_config(static_cast<SSL_CTX*>(ssl_ctx), *tls)) {
    return CURLE_SSL_CERTPROBLEM;  // fail closed: no handshake without the pin check
  }
  return CURLE_OK;
}

// Parses "HTTP/1.1 200 OK" (or "HTTP/2 200") into head.
void parse_status_line(std::string_view line, ResponseHead& head) {
  // For "HTTP/1.1 404 Not Found" the first blank is at 8 and the rest is "404 Not Found" with its
  // blank at 3, so the code is "404" and the reason "Not Found". Without a second blank the whole
  // rest is the code and the reason stays empty.
  const std::size_t sp = line.find(' ');
  head.version = std::string(line.substr(0, sp));
  if (sp == std::string_view::npos)
    return;
  std::string_view rest = line.substr(sp + 1);
  const std::size_t sp2 = rest.find(' ');
  const std::string_view code = rest.substr(0, sp2);
  int status = 0;
  // from_chars leaves status at 0 when the code is not a number. 0 is outside 100 to 199, so
  // on_header treats such a block as a final head.
  std::from_chars(code.data(), code.data() + code.size(), status);
  head.status = status;
  head.reason = sp2 == std::string_view::npos ? std::string()
                                              : std::string(trim_blanks(rest.substr(sp2 + 1)));
}

// curl calls this on the loop thread with one header line at a time. Lines collect in building,
// which needs no lock, and the blank line publishes a final head under the mutex. Returning
// anything but total would make curl fail the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    st.building = ResponseHead{};
    st.in_block = true;
    parse_status_line(line, st.building);
    return total;
  }
  if (!st.in_block)
    return total;  // trailers after a chunked body
  if (!line.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !st.building.headers.items().empty()) {
      // An obsolete folded line continues the previous value.
      st.building.headers.append_to_last(trim_blanks(line));
      return total;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      st.building.headers.add(std::string(line.substr(0, colon)),
                              std::string(trim_blanks(line.substr(colon + 1))));
    }
    return total;
  }
  // The blank line ends a block; an interim 1xx block is dropped and the next one is awaited.
  st.in_block = false;
  if (st.building.status >= 100 && st.building.status < 200)
    return total;

  Completion<HeadWait> waiter;
  ResponseHead copy;
  {
    // The first final head is kept and a later block dropped, so repeated wait_head() calls give
    // the same head.
    std::lock_guard lock(st.mutex);
    if (st.head_ready)
      return total;
    st.head = std::move(st.building);
    st.head_ready = true;
    if (st.wait == TransferState::Wait::head) {
      waiter = std::move(st.head_waiter);
      st.wait = TransferState::Wait::none;
      copy = st.head;
    }
  }
  if (waiter)
    waiter(HeadWait(std::move(copy)));
  return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t total = size * count;
  Completion<BodyRead> waiter;
  std::string piece;
  {
    std::lock_guard lock(st.mutex);
    if (st.cancel_requested)
      return 0;  // ends the transfer with a write error at once
    // A pause needs unread bytes, because taking them is what makes the reader request the resume;
    // a piece above the limit is still accepted into an empty buffer. With 1040000 bytes unread, a
    // piece of 16384 would make 1056384, over the limit of 1048576, so curl holds that piece and
    // delivers it again later.
    if (!st.body.empty() && st.body.size() + total > max_buffered_body) {
      st.paused = true;  // the reader is behind: hold the sender back until it catches up
      return CURL_WRITEFUNC_PAUSE;
    }
    st.body.append(data, total);
    if (st.wait == TransferState::Wait::body) {
      waiter = std::move(st.body_waiter);
      st.wait = TransferState::Wait::none;
      piece = std::move(st.body);
      st.body.clear();
    }
  }
  if (waiter)
    waiter(BodyRead{BodyRead::Kind::piece, std::move(piece)});
  return total;
}

}  // namespace

// ---- TransferState

TransferState::TransferState(std::shared_ptr<LoopCore> loop_core, Request req)
    : core(std::move(loop_core)), request(std::move(req)) {}

// Answers at once if it can, else stores the waiter for the loop. The order of the tests matters:
// a cancel beats a stored head, a stored head beats a later failure, and all of these beat a
// deadline that has already passed. An empty HeadWait means the deadline passed.
void TransferState::wait_head(Clock::time_point until, Completion<HeadWait> done) {
  std::optional<Result<HeadWait>> ready;
  {
    std::lock_guard lock(mutex);
    if (wait != Wait::none) {
      ready = fail(ErrorKind::invalid, "a wait on this transfer is already pending");
    } else if (cancel_requested) {
      ready = fail(cancelled_error());
    } else if (head_ready) {
      ready = HeadWait(head);
    } else if (finished) {
      ready = fail(error ? *error : no_head_error());
    } else if (Clock::now() >= until) {
      ready = HeadWait();
    } else {
      wait = Wait::head;
      deadline = until;
      head_waiter = std::move(done);
    }
  }
  // done is moved away only in the waiting branch, where ready stays empty. It runs after the lock
  // is released, so it can call back into this transfer without a deadlock.
  if (ready) {
    done(std::move(*ready));
    return;
  }
  // The loop may be in a longer poll; waking it makes scan() see the new deadline.
  core->wake();
}

// Works like wait_head(), but hands over the buffer and empties it. Buffered bytes come before the
// error or end of a finished transfer, so a reader still gets what arrived before a failure.
void TransferState::wait_body(Clock::time_point until, Completion<BodyRead> done) {
  std::optional<Result<BodyRead>> ready;
  bool resume = false;
  {
    std::lock_guard lock(mutex);
    if (wait != Wait::none) {
      ready = fail(ErrorKind::invalid, "a wait on this transfer is already pending");
    } else if (cancel_requested) {
      ready = fail(cancelled_error());
    } else if (!body.empty()) {
      ready = BodyRead{BodyRead::Kind::piece, std::move(body)};
      body.clear();
      // The curl handle belongs to the loop thread, so the reader just leaves a request; scan()
      // carries it out after the wake below.
      if (paused && !resume_requested)
        resume = resume_requested = true;
    } else if (finished) {
      if (error) {
        ready = fail(*error);
      } else {
        ready = BodyRead{BodyRead::Kind::end, {}};
      }
    } else if (Clock::now() >= until) {
      ready = BodyRead{BodyRead::Kind::deadline_passed, {}};
    } else {
      wait = Wait::body;
      deadline = until;
      body_waiter = std::move(done);
    }
  }
  if (ready) {
    done(std::move(*ready));
    if (resume)
      core->wake();
    return;
  }
  core->wake();
}

// Ends a pending wait with the cancelled error right away and leaves the curl side to the loop,
// where on_body refuses more bytes and scan() removes the handle. A second call does nothing.
void TransferState::cancel() {
  Completion<HeadWait> head_done;
  Completion<BodyRead> body_done;
  bool running = false;
  {
    std::lock_guard lock(mutex);
    if (cancel_requested)
      return;
    cancel_requested = true;
    running = !finished;
    if (wait == Wait::head)
      head_done = std::move(head_waiter);
    if (wait == Wait::body)
      body_done = std::move(body_waiter);
    // Cleared under the same lock that moved the waiter out, so the loop can't complete it again.
    wait = Wait::none;
  }
  if (head_done)
    head_done(fail(cancelled_error()));
  if (body_done)
    body_done(fail(cancelled_error()));
  if (running)
    core->wake();
}

// ---- LoopCore

LoopCore::LoopCore(ClientOptions options, CURLM* multi)
    : options_(std::move(options)), multi_(multi) {}

// The loop thread holds a share of the core, so this runs after run() has returned and removed the
// easy handles.
LoopCore::~LoopCore() {
  curl_multi_cleanup(multi_);
}

void LoopCore::enqueue(std::shared_ptr<TransferState> state) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!stopping_) {
      // Counted before the loop can see the entry, since the loop lowers the count when the
      // transfer ends.
      in_flight_.fetch_add(1, std::memory_order_relaxed);
      queue_.push_back(std::move(state));
      state = nullptr;
    }
  }
  if (state) {
    state->cancel();
    return;
  }
  wake();
}

// A wake-up sent while the loop is not polling makes its next poll return at once, so it isn't
// lost.
void LoopCore::wake() {
  curl_multi_wakeup(multi_);
}

void LoopCore::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake();
}

// Sets up the curl handle on the loop thread. Each way out either ends the transfer or adds it to
// active_, so in_flight_ is lowered once per transfer.
void LoopCore::add_transfer(const std::shared_ptr<TransferState>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->cancel_requested) {
      state->finished = true;
      state->error = cancelled_error();
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      return;  // cancel() already ended its waits
    }
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    finish(state, Error("could not set up the request", ErrorKind::network));
    return;
  }
  state->easy = easy;
  TransferState& st = *state;
  const ClientOptions& o = options_;

  // curl uses the list without copying it, so it is kept in the state and must live as long as the
  // handle.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : st.request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  list = curl_slist_append(list, "Expect:");  // send request bodies at once, no 100-continue
  st.header_list = list;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&st));
  set(CURLOPT_URL, st.request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, st.error_buffer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&st));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&st));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timings.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.timings.total_timeout.count()));
  set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, list);
  set(CURLOPT_TCP_NODELAY, o.tcp_nodelay ? 1L : 0L);
  // Trust: the pin check alone. Peer verification stays on so the handshake fails when the
  // verifier refuses; no host name check, no CA file or folder.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 0L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<TlsConfig*>(&o.tls)));
  set(CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  set(CURLOPT_SSL_CIPHER_LIST, std::string(tls12_cipher_list).c_str());
  set(CURLOPT_TLS13_CIPHERS, std::string(tls13_cipher_suites).c_str());
  set(CURLOPT_SSL_ENABLE_ALPN, o.tls.alpn.empty() ? 0L : 1L);
  if (o.http1_only)
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  // Only POST and PUT send request.body. curl keeps a pointer to it, which works because request
  // is const and active_ holds the state while the handle runs. PUT takes the POST path with the
  // method name replaced. HEAD needs NOBODY, or curl would wait for a body that doesn't come.
  const std::string& method = st.request.method;
  if (method == "POST" || method == "PUT") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.request.body.size()));
    set(CURLOPT_POSTFIELDS, st.request.body.data());
    if (method == "PUT")
      set(CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (rc != CURLE_OK) {
    const Error err =
        Error("could not set up the request", ErrorKind::invalid).caused_by(curl_easy_strerror(rc));
    curl_easy_cleanup(easy);
    curl_slist_free_all(list);
    st.easy = nullptr;
    st.header_list = nullptr;
    finish(state, err);
    return;
  }
  if (const CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
    curl_easy_cleanup(easy);
    curl_slist_free_all(list);
    st.easy = nullptr;
    st.header_list = nullptr;
    finish(state, Error("could not start the request", ErrorKind::network)
                      .caused_by(curl_multi_strerror(mc)));
    return;
  }
  active_.push_back(state);
}

// The easy handle must leave the multi handle before its clean-up, and the header list may go only
// after the handle that uses it. For a transfer that never got a handle, such as one still queued
// at a stop, this does nothing.
void LoopCore::remove_handle(TransferState& st) {
  if (st.easy != nullptr) {
    curl_multi_remove_handle(multi_, st.easy);
    curl_easy_cleanup(st.easy);
    st.easy = nullptr;
  }
  if (st.header_list != nullptr) {
    curl_slist_free_all(st.header_list);
    st.header_list = nullptr;
  }
}

// Records the end and completes a pending wait. A success without a head becomes no_head_error().
// The count is lowered first, so a waiter that reads in_flight() doesn't find its own transfer
// still counted.
void LoopCore::finish(const std::shared_ptr<TransferState>& state, std::optional<Error> failure) {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  Completion<HeadWait> head_done;
  Completion<BodyRead> body_done;
  std::optional<Result<HeadWait>> head_result;
  std::optional<Result<BodyRead>> body_result;
  {
    TransferState& st = *state;
    std::lock_guard lock(st.mutex);
    st.finished = true;
    if (!failure && !st.head_ready)
      failure = no_head_error();
    st.error = std::move(failure);
    if (st.wait == TransferState::Wait::head) {
      head_done = std::move(st.head_waiter);
      if (st.head_ready) {
        head_result.emplace(HeadWait(st.head));
      } else {
        head_result.emplace(std::unexpect, *st.error);
      }
      st.wait = TransferState::Wait::none;
    } else if (st.wait == TransferState::Wait::body && st.body.empty()) {
      body_done = std::move(st.body_waiter);
      if (st.error) {
        body_result.emplace(std::unexpect, *st.error);
      } else {
        body_result.emplace(BodyRead{BodyRead::Kind::end, {}});
      }
      st.wait = TransferState::Wait::none;
    }
  }
  if (head_done)
    head_done(std::move(*head_result));
  if (body_done)
    body_done(std::move(*body_result));
}

// Decides under each transfer's mutex, then runs completions and curl calls after releasing it.
// The result is the earliest pending deadline, or max() when there is none.
Clock::time_point LoopCore::scan(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto it = active_.begin(); it != active_.end();) {
    TransferState& st = **it;
    bool cancel = false;
    bool resume = false;
    Completion<HeadWait> head_done;
    Completion<BodyRead> body_done;
    {
      std::lock_guard lock(st.mutex);
      cancel = st.cancel_requested;
      if (!cancel) {
        if (st.resume_requested) {
          resume = st.paused;
          // Cleared before curl resumes, because the held piece may pause the transfer again and
          // set paused anew.
          st.paused = false;
          st.resume_requested = false;
        }
        if (st.wait != TransferState::Wait::none) {
          if (now >= st.deadline) {
            if (st.wait == TransferState::Wait::head)
              head_done = std::move(st.head_waiter);
            if (st.wait == TransferState::Wait::body)
              body_done = std::move(st.body_waiter);
            st.wait = TransferState::Wait::none;
          } else {
            next = std::min(next, st.deadline);
          }
        }
      }
    }
    // cancel() has already ended the waits, so just the handle, the end state and the count remain
    // to be settled.
    if (cancel) {
      remove_handle(st);
      {
        std::lock_guard lock(st.mutex);
        st.finished = true;
        st.error = cancelled_error();
      }
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      // This may drop the last share of the state, so st must not be used afterwards.
      it = active_.erase(it);
      continue;
    }
    if (head_done)
      head_done(HeadWait());
    if (body_done)
      body_done(BodyRead{BodyRead::Kind::deadline_passed, {}});
    // curl can call on_body from inside this call, and on_body takes the mutex, so the lock must
    // be free by now.
    if (resume && st.easy != nullptr)
      curl_easy_pause(st.easy, CURLPAUSE_CONT);
    ++it;
  }
  return next;
}

void LoopCore::run() {
  loop_thread_.store(std::this_thread::get_id());
  for (;;) {
    std::vector<std::shared_ptr<TransferState>> incoming;
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_)
        break;
      // Swapped out so that add_transfer(), which can complete a waiter, runs without the queue
      // lock.
      incoming.swap(queue_);
    }
    for (const auto& state : incoming)
      add_transfer(state);

    Clock::time_point next = scan(Clock::now());

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE)
        continue;
      const auto it = std::find_if(active_.begin(), active_.end(),
                                   [&](const auto& s) { return s->easy == msg->easy_handle; });
      if (it == active_.end())
        continue;
      std::shared_ptr<TransferState> state = *it;
      active_.erase(it);
      // msg is no longer valid once the handle is removed, so the result is copied first.
      const CURLcode code = msg->data.result;
      std::optional<Error> failure;
      if (code != CURLE_OK)
        failure = transfer_error(code, state->error_buffer);
      remove_handle(*state);
      finish(state, std::move(failure));
    }

    int timeout_ms = max_poll_ms;
    // Rounding up keeps the poll from ending just before the deadline and spinning: 250.3 ms
    // becomes 251. A deadline already passed gives 0, and one 5 s away is capped at 1000.
    if (next != Clock::time_point::max()) {
      const auto wait = next - Clock::now();
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, max_poll_ms));
    }
    curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
  }

  // Stopped: nothing runs on after the client is gone.
  std::vector<std::shared_ptr<TransferState>> rest;
  {
    std::lock_guard lock(queue_mutex_);
    rest.swap(queue_);
  }
  rest.insert(rest.end(), active_.begin(), active_.end());
  // Each state holds a share of the core, so entries left here would keep both alive for good.
  active_.clear();
  for (const auto& state : rest) {
    remove_handle(*state);
    // cancel() ends the pending wait and makes later waits fail as cancelled; finish() then finds
    // no wait and just records the end and lowers the count.
    state->cancel();
    finish(state, cancelled_error());
  }
}

// ---- CurlLoop

Result<std::shared_ptr<CurlLoop>> CurlLoop::start(ClientOptions options) {
  global_init();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr)
    return fail(ErrorKind::network, "could not create the HTTP client");
  if (options.max_idle_connections > 0) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_connections));
  }
  auto core = std::make_shared<LoopCore>(std::move(options), multi);
  return std::shared_ptr<CurlLoop>(new CurlLoop(std::move(core)));
}

// core_ is declared before thread_, so it is set when the lambda copies it.
CurlLoop::CurlLoop(std::shared_ptr<LoopCore> core)
    : core_(std::move(core)), thread_([c = core_] { c->run(); }) {}

// The last share can be dropped on the loop thread itself, where a join would wait for its own
// end.
CurlLoop::~CurlLoop() {
  core_->stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the loop thread holds its own share of the core and ends by itself
  } else {
    thread_.join();
  }
}

}  // namespace quarvel::net::detail
