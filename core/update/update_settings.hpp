// What the updater is built from: its settings, the running build's identity, its limits and the
// hook through which it builds its HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"

namespace quarvel::update {

// The settings the application context carries for the updater.
struct UpdaterSettings {
  // Update addresses in the order they are tried; each may hold the placeholders below.
  std::vector<std::string> endpoints;
  // The Base64 text of the public-key file that launcher packages are checked against.
  std::string pubkey;
};

// The running build, as the endpoints and the version check see it, and the file it replaces.
struct RunningBuild {
  std::string current_version;         // {{current_version}}
  std::string target = "linux";        // {{target}}
  std::string arch = "x86_64";         // {{arch}}
  std::string bundle_type;             // {{bundle_type}}: "appimage" or "binary"
  std::filesystem::path install_path;  // the program file a package replaces
};

// The network layer's timings with a total time-out long enough for a whole package.
inline net::Timings updater_timings() {
  net::Timings t;
  t.total_timeout = std::chrono::minutes(30);
  return t;
}

// Bounds and deadlines of the updater: fixed values, replaced by tests.
struct UpdaterLimits {
  // An update answer is a few hundred bytes; anything above this is refused.
  std::uint64_t max_manifest_bytes = 64 * 1024;
  // A launcher package above this is refused (from Content-Length, and on the bytes received).
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  // From sending the package request until its response head.
  std::chrono::milliseconds answer_deadline{std::chrono::seconds(15)};
  // For each next piece of the package body.
  std::chrono::milliseconds read_deadline{std::chrono::seconds(30)};
  // The client's connect and total time-outs (the total covers the whole package).
  net::Timings timings = updater_timings();
};

// Given the client options the updater starts from, returns the options its HTTP client is built
// with. May be called each time the updater builds a client.
using ClientHook = std::function<net::ClientOptions(net::ClientOptions)>;

}  // namespace quarvel::update
