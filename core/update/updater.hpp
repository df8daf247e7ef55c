// The launcher's self-updater: asks the update addresses for a newer launcher, downloads it,
// checks its signature and installs it over the program file.
//
// The update module owns the update answer's format, the package's temporary file beside the
// program file and the signature check; it writes no other file and reads no setting (the caller
// hands in the settings, the running build and the client hook). Every request is https over the
// client the hook gives (the launcher's pinned TLS trust); without pins the updater does not build.
//
// check: the addresses are asked in order. The first usable answer decides: 204 (no update), or a
// 200 whose body (at most max_manifest_bytes) reads as the update answer: an offered version not
// strictly above the running one is no update. Otherwise the next address is asked, and when none
// answers usefully the last failure is returned.
//
// download_and_install: the package is streamed into the temporary file while its BLAKE2b-512 is
// computed, refused above max_package_bytes (announced or received), then its signature must be
// "ED" by the configured key, over that digest, with the trusted comment exactly
// package_trusted_comment(version); only then does it replace the program file (package_file.hpp).
// Any failure leaves the program file as it was and removes the temporary file.
//
// Blocking calls, for a blocking thread; one call at a time per Updater. Error texts are the
// display texts the launcher logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/net/http_client.hpp"
#include "core/update/minisign.hpp"
#include "core/update/update_settings.hpp"

namespace quarvel::update {

// The trusted comment a launcher package's signature must carry, compared whole:
// "quarvel-launcher {version}".
std::string package_trusted_comment(std::string_view version);

// A newer launcher on offer.
struct Update {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of the signature file
};

class Updater {
 public:
  // Fails when the key does not read, no address is given, the running version does not read or
  // the HTTP client cannot be built from what the hook returns.
  static Result<Updater> build(UpdaterSettings settings, RunningBuild running, ClientHook hook,
                               UpdaterLimits limits = {});

  Result<std::optional<Update>> check() const;
  Status download_and_install(const Update& update) const;

 private:
  Updater() = default;
  Result<std::optional<Update>> ask(const std::string& url) const;

  std::vector<std::string> endpoints_;  // filled in
  MinisignKey key_;
  RunningBuild running_;
  UpdaterLimits limits_;
  std::optional<net::HttpClient> client_;
};

}  // namespace quarvel::update
