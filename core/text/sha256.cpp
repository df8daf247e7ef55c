// SHA-256 through OpenSSL's EVP interface, streaming and one-shot, with lower-case hex output.
#include "core/text/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace quarvel::text {

namespace {

// A failure here means the crypto library itself is broken or out of memory; no caller could
// recover, so it is thrown rather than returned.
[[noreturn]] void throw_openssl(const char* what) {
  const unsigned long code = ERR_get_error();
  std::string text = std::string("sha256: ") + what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  throw std::runtime_error(text);
}

// The algorithm is fetched once for the process: a fetch per context costs a provider lookup and
// would show in the repair scan's throughput.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr)
      throw_openssl("fetch SHA256");
    return fetched;
  }();
  return md;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;

  State() {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
      throw_openssl("new digest context");
    restart();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void restart() {
    if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1)
      throw_openssl("init digest");
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

void Sha256::update(const void* data, std::size_t size) {
  if (!state_)
    state_ = std::make_unique<State>();  // a moved-from object starts over
  if (size == 0)
    return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1)
    throw_openssl("update digest");
}

Sha256Digest Sha256::finish() {
  if (!state_)
    state_ = std::make_unique<State>();
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    throw_openssl("finish digest");
  }
  state_->restart();
  return digest;
}

std::string Sha256::finish_hex() {
  return to_hex(finish());
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != digest.size()) {
    throw_openssl("digest");
  }
  return to_hex(digest);
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64)
    return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

bool is_digest_of(std::string_view hex, const Sha256Digest& digest) {
  if (hex.size() != 2 * digest.size())
    return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (hex[2 * i] != kHexDigits[digest[i] >> 4] || hex[2 * i + 1] != kHexDigits[digest[i] & 0x0F])
      return false;
  }
  return true;
}

}  // namespace quarvel::text
