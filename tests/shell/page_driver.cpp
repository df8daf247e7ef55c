// The session tests' client of the driven program's channel.
#include "tests/shell/page_driver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace quarvel::testing {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The longest one request may take (the driver's own limit is shorter).
constexpr auto request_limit = 180s;
constexpr auto poll_step = 250ms;

}  // namespace

PageDriver::PageDriver(const std::filesystem::path& socket_path, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating null as well, so one exactly as long as sun_path is
  // refused; the unbounded copy below relies on this check.
  if (socket_path.string().size() >= sizeof address.sun_path) {
    throw std::runtime_error("driver socket path too long: " + socket_path.string());
  }
  std::strcpy(address.sun_path, socket_path.c_str());
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return;
    }
    // The destructor does not run when a constructor throws, so a socket that failed to connect is
    // closed here, before the throw below or the next try's new socket.
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("the driven program never opened " + socket_path.string());
    }
    std::this_thread::sleep_for(poll_step);
  }
}

PageDriver::~PageDriver() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// One message is one line of JSON: dump() escapes newlines inside strings, so the one added here
// can only mean the end.
json PageDriver::request(const json& message) {
  const std::string line = message.dump() + "\n";
  for (std::size_t at = 0; at < line.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process. A send may take only part of the line, hence the loop.
    const ssize_t n = ::send(fd_, line.data() + at, line.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      throw std::runtime_error("the driven program has gone (send)");
    }
    at += static_cast<std::size_t>(n);
  }
  const auto until = std::chrono::steady_clock::now() + request_limit;
  for (;;) {
    // The buffer is searched before the socket is read, since an earlier read may have brought
    // more than one line; what follows the newline stays for the next call.
    if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      // Parsing without exceptions gives a discarded value for bad JSON, which is no object and so
      // ends as null below.
      json reply = json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (reply.is_object() && reply.contains("error")) {
        throw std::runtime_error("page: " + reply["error"].dump());
      }
      return reply.is_object() ? reply.value("ok", json()) : json();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The time left is computed anew for each chunk, so a slow trickle cannot stretch the limit.
    // It is tested before poll, which would take a negative timeout as endless.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("no answer from the driven program");
    }
    char chunk[4096];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      throw std::runtime_error("the driven program has gone (read)");
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

json PageDriver::run(const std::string& body) {
  return request(json{{"op", "js"}, {"body", body}});
}

bool PageDriver::wait_until(const std::string& body, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      // Only the boolean true ends the wait; 1 or "true" does not.
      if (run(body) == json(true)) {
        return true;
      }
    } catch (const std::runtime_error& e) {
      // Matches the start of both messages request() throws for a lost connection, so those texts
      // must keep it. Other errors lead to another try.
      if (std::string_view(e.what()).starts_with("the driven program has gone")) {
        return false;
      }
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(poll_step);
  }
}

std::string PageDriver::state() {
  try {
    json s = run("const a = document.getElementById('app'); return a ? a.dataset.state : '';");
    return s.is_string() ? s.get<std::string>() : "";
  } catch (const std::runtime_error&) {
    return "";
  }
}

bool PageDriver::wait_for_state(const std::string& want, std::chrono::milliseconds limit) {
  // dump() makes want a quoted, escaped script literal: install becomes "install".
  return wait_until("const a = document.getElementById('app'); return !!a && a.dataset.state === " +
                        json(want).dump() + ";",
                    limit);
}

bool PageDriver::pick(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      // Any reply without an error counts as picked.
      request(json{{"op", "pick"}, {"folder", folder.string()}});
      return true;
    } catch (const std::runtime_error& e) {
      if (std::string_view(e.what()).starts_with("the driven program has gone")) {
        return false;
      }
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(poll_step);
  }
}

}  // namespace quarvel::testing
