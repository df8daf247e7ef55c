// The pin reader, the pin check inside the handshake, and the TLS settings of the clients.
#include "core/net/pinning.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/net/builtin_pin.hpp"

namespace quarvel::net {
namespace {

std::string openssl_error_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty())
      text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

// The TLS library's certificate verifier, replaced as a whole: only the leaf's digest counts. The
// result also lands in the handshake's verify result, so curl reports a refusal as a failed peer
// verification ("application verification failure").
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  const auto* pins = static_cast<const std::vector<Pin>*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (pins != nullptr && leaf != nullptr) {
    const int size = i2d_X509(leaf, nullptr);
    if (size > 0) {
      std::string der(static_cast<std::size_t>(size), '\0');
      auto* out = reinterpret_cast<unsigned char*>(der.data());
      if (i2d_X509(leaf, &out) == size && is_pinned(*pins, der)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

std::string_view builtin_pin_pem() {
  return builtin::pin_pem;
}

Result<std::vector<Pin>> parse_pins(std::string_view pem) {
  if (pem.size() > INT_MAX) {
    return fail(
        Error("parse pinned certificate", ErrorKind::parse).caused_by("pin data too large"));
  }
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return fail(
        Error("parse pinned certificate", ErrorKind::parse).caused_by(openssl_error_text()));
  }
  std::vector<Pin> pins;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the normal end: no further item
        break;
      }
      return fail(
          Error("parse pinned certificate", ErrorKind::parse).caused_by(openssl_error_text()));
    }
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      text::Sha256 sha;
      sha.update(data, static_cast<std::size_t>(length));
      pins.push_back(sha.finish());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (pins.empty())
    return fail(ErrorKind::invalid, "no certificate in the pin file");
  return pins;
}

bool is_pinned(const std::vector<Pin>& pins, std::string_view der) {
  text::Sha256 sha;
  sha.update(der);
  const Pin digest = sha.finish();
  return std::any_of(pins.begin(), pins.end(), [&](const Pin& pin) { return pin == digest; });
}

Result<TlsConfig> build_tls_config() {
  return build_tls_config(builtin_pin_pem());
}

Result<TlsConfig> build_tls_config(std::string_view pin_pem) {
  auto pins = parse_pins(pin_pem);
  if (!pins)
    return fail(std::move(pins.error()));
  return build_tls_config(std::move(*pins));
}

Result<TlsConfig> build_tls_config(std::vector<Pin> pins) {
  if (pins.empty())
    return fail(ErrorKind::invalid, "no certificate in the pin file");
  TlsConfig config{std::make_shared<const std::vector<Pin>>(std::move(pins)), {}};
  // Try the settings once on a scratch context, so a TLS library that refuses them fails the
  // client's construction rather than every handshake.
  std::unique_ptr<SSL_CTX, CtxFree> scratch(SSL_CTX_new(TLS_client_method()));
  if (!scratch)
    return fail(Error("TLS settings refused", ErrorKind::invalid).caused_by(openssl_error_text()));
  if (auto ok = apply_tls_config(scratch.get(), config); !ok)
    return fail(std::move(ok.error()));
  return config;
}

Status apply_tls_config(ssl_ctx_st* ctx, const TlsConfig& config) {
  ERR_clear_error();
  if (config.pins == nullptr || config.pins->empty()) {
    return fail(ErrorKind::invalid, "no certificate in the pin file");
  }
  const std::string suites(tls13_cipher_suites);
  const std::string ciphers(tls12_cipher_list);
  // Mutable copies: OpenSSL's list macros cast their argument to char*.
  std::string groups(tls_groups);
  std::string schemes(tls_signature_schemes);
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, suites.c_str()) == 1 &&
                  SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) == 1 &&
                  SSL_CTX_set1_groups_list(ctx, groups.data()) == 1 &&
                  SSL_CTX_set1_sigalgs_list(ctx, schemes.data()) == 1;
  if (!ok)
    return fail(Error("TLS settings refused", ErrorKind::invalid).caused_by(openssl_error_text()));

  std::string protocols;  // ALPN wire form: each name behind its length byte
  for (const std::string& name : config.alpn) {
    if (name.empty() || name.size() > 255)
      return fail(ErrorKind::invalid, "bad ALPN protocol name");
    protocols += static_cast<char>(name.size());
    protocols += name;
  }
  if (!protocols.empty() &&
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protocols.data()),
                              static_cast<unsigned>(protocols.size())) != 0) {
    return fail(Error("TLS settings refused", ErrorKind::invalid).caused_by(openssl_error_text()));
  }

  // No store of trusted roots takes part: drop whatever was loaded into the context before.
  X509_STORE* empty = X509_STORE_new();
  if (empty == nullptr)
    return fail(Error("TLS settings refused", ErrorKind::invalid).caused_by(openssl_error_text()));
  SSL_CTX_set_cert_store(ctx, empty);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned,
                                   const_cast<std::vector<Pin>*>(config.pins.get()));
  return {};
}

}  // namespace quarvel::net
