// SHA-256 through OpenSSL's EVP interface, streaming and one-shot, with lower-case hex output.
#include "core/text/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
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

void write_hex(const unsigned char* data, std::size_t size, char* out) {
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
  }
}

// Each byte's value as the high and as the low half of a byte when it is a lower-case hex digit,
// and 0x100 for any other byte: a release's reader takes hundreds of thousands of hashes, so a
// digit costs one look-up.
constexpr auto hex_halves(int shift) {
  std::array<std::uint16_t, 256> values{};
  values.fill(0x100);
  for (int c = '0'; c <= '9'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>((c - '0') << shift);
  for (int c = 'a'; c <= 'f'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>((c - 'a' + 10) << shift);
  return values;
}
constexpr std::array<std::uint16_t, 256> kHexHigh = hex_halves(4);
constexpr std::array<std::uint16_t, 256> kHexLow = hex_halves(0);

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

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != digest.size()) {
    throw_openssl("digest");
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256_digest(bytes));
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2, '\0');
  write_hex(data, size, out.data());
  return out;
}

bool is_sha256_hex(std::string_view text) {
  return HexDigest::from_text(text).valid();
}

HexDigest HexDigest::from_text(std::string_view text) {
  if (text.size() != text_length)
    return {};
  Sha256Digest bytes{};
  const auto* digits = reinterpret_cast<const unsigned char*>(text.data());
  for (auto& byte : bytes) {
    const unsigned value = kHexHigh[digits[0]] | kHexLow[digits[1]];
    if (value > 0xFF)
      return {};
    byte = static_cast<unsigned char>(value);
    digits += 2;
  }
  return HexDigest(bytes);
}

std::string HexDigest::hex() const {
  std::string out;
  append_hex(out);
  return out;
}

void HexDigest::append_hex(std::string& out) const {
  if (!valid_)
    return;
  const std::size_t at = out.size();
  // The size asked for, not the one handed to the operation: when libstdc++ 12 grows the string by
  // less than twice its capacity it hands over the new capacity instead (later releases hand over
  // the size asked for), and the text would end in that many stray bytes.
  out.resize_and_overwrite(at + text_length, [&](char* data, std::size_t) {
    write_hex(bytes_.data(), bytes_.size(), data + at);
    return at + text_length;
  });
}

std::array<char, HexDigest::text_length> HexDigest::hex_array() const {
  std::array<char, text_length> out;
  out.fill('0');
  if (valid_)
    write_hex(bytes_.data(), bytes_.size(), out.data());
  return out;
}

bool HexDigest::is_text(std::string_view text) const {
  // The digits compared as written, without reading the text as a digest.
  if (!valid_ || text.size() != text_length)
    return false;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (text[2 * i] != kHexDigits[bytes_[i] >> 4] ||
        text[2 * i + 1] != kHexDigits[bytes_[i] & 0x0F])
      return false;
  }
  return true;
}

std::size_t HexDigestHash::operator()(const HexDigest& digest) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, digest.bytes().data(), sizeof h);
  return h;
}

}  // namespace quarvel::text
