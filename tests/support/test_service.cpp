// Starts and stops the Python test service as a child process; reads its script and request log.
#include "tests/support/test_service.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/spawn_child.hpp"

namespace quarvel::testing {
namespace {

// The service is a separate process, and the test talks to it through files in one folder: the
// script goes in, while the port, the request log and the output come back. The constructor writes
// the script, starts the process and returns only once the port is known, so url() works from then
// on. Later, set_script swaps the script and requests() parses the log again from its start.
// Waiting is done by polling these files, with a deadline. The other functions supply fixture
// paths, TLS pins, predictable bytes and a port that refuses connections.
constexpr auto poll_step = std::chrono::milliseconds(10);

std::optional<std::string> text_or_null(const nlohmann::json& j, const char* key) {
  // The contains test must come first: operator[] on a const json requires the key to exist. An
  // absent key and a null both give none.
  if (!j.contains(key) || j[key].is_null())
    return std::nullopt;
  return j[key].get<std::string>();
}

}  // namespace

std::filesystem::path source_dir() {
  // A variable set to nothing counts as unset, and the path built in at compile time is used.
  if (const char* dir = std::getenv("QUARVEL_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return QUARVEL_TEST_SOURCE_DIR;
}

std::filesystem::path net_fixture(std::string_view name) {
  return source_dir() / "tests" / "data" / "net" / name;
}
std::filesystem::path service_cert() {
  return source_dir() / "tools/service/certs/service.pem";
}
std::filesystem::path service_key() {
  return source_dir() / "tools/service/certs/service.key";
}

net::TlsConfig tls_pinning(const std::filesystem::path& pem) {
  auto config = net::build_tls_config(read_text(pem));
  if (!config) {
    // A non-fatal failure marks the test as failed but lets it run on, here with a default config.
    ADD_FAILURE() << "pins of " << pem << ": " << config.error().full_text();
    return {};
  }
  return *config;
}

// Each byte depends only on its absolute position, so pattern_bytes(n, k) equals n bytes from
// position k of the pattern begun at 0, which lets a test check a partial download. Position 0
// gives 7, position 1 gives 38, and position 8 gives 255 % 251 = 4. The pattern repeats every 251
// bytes, so blocks of a power-of-two size do not look alike when swapped.
std::string pattern_bytes(std::size_t size, std::size_t offset) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(((i + offset) * 31 + 7) % 251);
  return out;
}

TestService::TestService(Options options) {
  // Written before the start, so the script file is there when the service first looks for it.
  set_script(options.script);
  const std::string script_path = (folder_ / "script.json").string();
  const std::string port_path = (folder_ / "port").string();
  const std::string log_path = (folder_ / "requests.jsonl").string();
  const std::string out_path = (folder_ / "service.out").string();
  const std::string program = (source_dir() / "tools/service/quarvel_service.py").string();
  // Port 0 lets the kernel pick a free port, so test binaries can run side by side; the port file
  // tells which one it was.
  std::vector<std::string> args = {"/usr/bin/python3",
                                   program,
                                   "--cert",
                                   options.cert.string(),
                                   "--key",
                                   options.key.string(),
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--port-file",
                                   port_path,
                                   "--script",
                                   script_path,
                                   "--request-log",
                                   log_path,
                                   "--alpn",
                                   options.alpn};
  // The service must not inherit the test's ignored SIGPIPE (every signal starts at its default),
  // and it ends with the test however the test ends.
  try {
    SpawnOptions spawn;
    spawn.output = out_path;
    pid_ = spawn_child(args, spawn);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("cannot start the test service: ") + e.what());
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = read_text(port_path);
    // The newline marks the number as complete: without it, a half-written "43" of "43210" would
    // be taken for the port.
    if (!text.empty() && text.back() == '\n') {
      port_ = static_cast<std::uint16_t>(std::stoi(text));
      return;
    }
    int status = 0;
    // Notices a service that died early at once, instead of after the full 20 seconds, and puts
    // its output in the error.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the test service ended at start: " + output());
    }
    std::this_thread::sleep_for(poll_step);
  }
  throw std::runtime_error("the test service did not start in time: " + output());
}

TestService::~TestService() {
  // Returns only once the service has ended and been reaped, before the members are destroyed.
  if (pid_ > 0)
    stop_child(pid_);
}

std::string TestService::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestService::set_script(const nlohmann::json& script) {
  const auto tmp = folder_ / "script.json.tmp";
  write_text(tmp, script.dump());
  // A rename within one folder is atomic, so a reader finds either the old script or the new one,
  // never a part.
  std::filesystem::rename(tmp, folder_ / "script.json");
}

std::vector<LoggedRequest> TestService::requests() const {
  std::vector<LoggedRequest> out;
  std::istringstream lines(read_text(folder_ / "requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty())
      continue;
    // With exceptions off, a broken line comes back as a discarded value instead of throwing.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded())
      continue;  // a line being written
    LoggedRequest r;
    // value() fills in a default for an absent key but throws on a null, so fields that may be
    // null go through text_or_null.
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.version = j.value("version", "");
    r.alpn = text_or_null(j, "alpn");
    r.range = text_or_null(j, "range");
    r.if_range = text_or_null(j, "if_range");
    r.authorization = text_or_null(j, "authorization");
    r.user_agent = text_or_null(j, "user_agent");
    r.content_type = text_or_null(j, "content_type");
    r.accept_encoding = text_or_null(j, "accept_encoding");
    r.client_port = j.value("client_port", 0);
    r.body = j.value("body", "");
    r.open = j.value("open", 0);
    out.push_back(std::move(r));
  }
  return out;
}

bool TestService::wait_for_requests(std::size_t count) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Counts from the start of the log, not from this call, and more than count also passes; a
    // test that needs an exact number must check it itself.
    if (requests().size() >= count)
      return true;
    std::this_thread::sleep_for(poll_step);
  }
  return false;
}

std::string TestService::output() const {
  return read_text(folder_ / "service.out");
}

std::uint16_t closed_port() {
  // One socket per test process, bound and never listening, kept open to the end: connections to
  // its port are refused, and no test service started meanwhile can take the port over.
  static const std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so bind picks a free one and getsockname reads it back. If this
    // throws, the static stays unset and the next call tries again.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("closed_port: bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }();
  return port;
}

}  // namespace quarvel::testing
