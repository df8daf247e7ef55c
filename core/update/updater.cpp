// The updater's check, download, signature check and install.
#include "core/update/updater.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/text/base64.hpp"
#include "core/update/blake2b.hpp"
#include "core/update/endpoint_template.hpp"
#include "core/update/package_file.hpp"
#include "core/update/update_manifest.hpp"
#include "core/update/version.hpp"

namespace quarvel::update {
namespace {

// Finds a newer launcher and puts it in place of the program file. Updater::build refuses a bad
// key, an empty address list or an unreadable running version, so the later calls can rely on all
// three. check passes the filled-in addresses to ask one by one, and the Update it returns carries
// the version, address and signature into download_and_install. That call streams the package into
// a temporary file and a hash side by side, and installs it only once the signature covers both
// the bytes and the offered version.
constexpr int status_ok = 200;
constexpr int status_no_content = 204;
// The first word of a package's trusted comment; the version follows after one space.
constexpr std::string_view trusted_comment_prefix = "quarvel-launcher";

// None means no usable length, whether the header is absent or malformed. The whole value must be
// digits: "12a" stops before the end, "-5" does not parse as unsigned, and a number past 64 bits
// reports an error.
std::optional<std::uint64_t> content_length(const net::ResponseHead& head) {
  const auto value = head.headers.first("Content-Length");
  if (!value)
    return std::nullopt;
  std::uint64_t n = 0;
  const auto end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, n);
  if (ec != std::errc() || ptr != end)
    return std::nullopt;
  return n;
}

net::Request get(const std::string& url) {
  net::Request request;
  request.url = url;
  return request;
}

Error too_large(std::uint64_t limit) {
  return Error::format(ErrorKind::too_large, "package exceeds the limit of {} bytes", limit);
}

}  // namespace

std::string package_trusted_comment(std::string_view version) {
  return fmt::format("{} {}", trusted_comment_prefix, version);
}

Result<Updater> Updater::build(UpdaterSettings settings, RunningBuild running, ClientHook hook,
                               UpdaterLimits limits) {
  auto key = parse_public_key_setting(settings.pubkey);
  if (!key)
    return fail(std::move(key.error()).wrap("build updater"));
  if (settings.endpoints.empty())
    return fail(ErrorKind::invalid, "build updater: no update address");
  if (!parse_version(running.current_version)) {
    return fail(ErrorKind::invalid, "build updater: running version {} does not read",
                running.current_version);
  }
  net::ClientOptions options;
  options.http1_only = true;
  options.timings = limits.timings;
  // Limits and user agent are set before the hook runs, so the hook sees them and has the last
  // word on the options.
  options = net::set_user_agent(std::move(options));
  if (hook)
    options = hook(std::move(options));
  auto client = net::HttpClient::build(std::move(options));
  if (!client)
    return fail(std::move(client.error()).wrap("build updater"));

  Updater u;
  // The placeholders are filled while running still holds its values; it is moved from just below.
  for (const auto& e : settings.endpoints)
    u.endpoints_.push_back(fill_endpoint(e, running));
  u.key_ = *key;
  u.running_ = std::move(running);
  u.limits_ = limits;
  u.client_ = std::move(*client);
  return u;
}

Result<std::optional<Update>> Updater::ask(const std::string& url) const {
  auto response = client_->send_blocking(get(url), limits_.max_manifest_bytes);
  if (!response)
    return fail(std::move(response.error()).wrap("ask {}", url));
  // No content is a successful answer, so check stops here and asks no further address.
  if (response->head.status == status_no_content)
    return std::nullopt;
  if (response->head.status != status_ok)
    return fail(net::status_error(response->head.status, url));
  auto manifest = read_update_manifest(response->body);
  if (!manifest)
    return fail(std::move(manifest.error()).wrap("ask {}", url));
  const auto offered = parse_version(manifest->version);
  if (!offered) {
    return fail(ErrorKind::invalid, "ask {}: offered version \"{}\" does not read", url,
                manifest->version);
  }
  // The running version can be dereferenced because build refused one that does not parse. An
  // equal version gives 0 and counts as no update.
  if (compare_versions(*offered, *parse_version(running_.current_version)) <= 0)
    return std::nullopt;
  return Update{std::move(manifest->version), std::move(manifest->url),
                std::move(manifest->signature)};
}

Result<std::optional<Update>> Updater::check() const {
  std::optional<Error> last;
  for (const auto& url : endpoints_) {
    auto answer = ask(url);
    // Success includes an empty optional: if the first address fails and the second reports no
    // update, the result is no update and not the first error.
    if (answer)
      return answer;
    last = std::move(answer.error());
  }
  // last is set here, since build refuses an empty endpoint list and each failed round stores its
  // error.
  return fail(std::move(*last));
}

Status Updater::download_and_install(const Update& update) const {
  const auto& target = running_.install_path;
  // The target and the signature text are checked before any request, so a hopeless install costs
  // no download.
  if (auto ok = check_install_target(target); !ok)
    return ok;
  const auto signature_text = text::base64_decode(update.signature);
  if (!signature_text)
    return fail(ErrorKind::invalid, "signature: not Base64");
  auto signature = parse_signature_file(*signature_text);
  if (!signature)
    return fail(std::move(signature.error()));

  net::Transfer transfer = client_->start(get(update.url));
  auto head = transfer.head_blocking(limits_.answer_deadline);
  if (!head)
    return fail(std::move(head.error()).wrap("download {}", update.url));
  // An empty head without an error means the deadline passed.
  if (!*head)
    return fail(ErrorKind::timeout, "download {}: no answer in time", update.url);
  if ((*head)->status != status_ok)
    return fail(net::status_error((*head)->status, update.url));
  const auto announced = content_length(**head);
  if (announced && *announced > limits_.max_package_bytes)
    return fail(too_large(limits_.max_package_bytes).wrap("download {}", update.url));

  // From here on, any early return destroys file, which removes the temporary unless it was
  // installed.
  auto file = PackageFile::create_beside(target);
  if (!file)
    return fail(std::move(file.error()));
  Blake2b512 hash;
  std::uint64_t received = 0;
  // Every round takes at least one byte or ends, and the bytes are capped: the loop is bounded.
  for (;;) {
    auto read = transfer.next_blocking(limits_.read_deadline);
    if (!read)
      return fail(std::move(read.error()).wrap("download {}", update.url));
    if (read->kind == net::BodyRead::Kind::deadline_passed)
      return fail(ErrorKind::timeout, "download {}: the package stalled", update.url);
    if (read->kind == net::BodyRead::Kind::end)
      break;
    received += read->bytes.size();
    // Checked before hashing and writing, so the temporary never grows past the limit even when no
    // length was announced.
    if (received > limits_.max_package_bytes)
      return fail(too_large(limits_.max_package_bytes).wrap("download {}", update.url));
    hash.update(read->bytes);
    if (auto written = file->write(read->bytes); !written)
      return written;
  }
  // A body that ends early is reported as a network error here, where it would otherwise show up
  // as a failed signature.
  if (announced && received != *announced) {
    return fail(ErrorKind::network, "download {}: {} of {} bytes received", update.url, received,
                *announced);
  }
  // The expected comment is built from the offered version, so a validly signed package of another
  // version is refused.
  if (auto verified = verify_signature(key_, *signature, hash.finish(),
                                       package_trusted_comment(update.version));
      !verified)
    return verified;
  return file->install_over(target);
}

}  // namespace quarvel::update
