// Pinned-certificate trust: the pin data, its reader, and the TLS settings of the service's
// clients.
//
// The launcher trusts the service in one way only: the SHA-256 of the DER bytes of the server's
// end-entity certificate must equal one of the pins. The check runs inside the TLS handshake, so a
// server that presents any other certificate fails the handshake before a request byte is sent.
// No root store, no chain building, no host name check and no validity dates take part; a server
// whose chain holds a pinned certificate only as an issuer is refused. There is no switch that
// turns pinning off: every client is built from a TlsConfig, and a TlsConfig always holds pins.
//
// The built-in pin data is the deployment certificate, set at configure time with the CMake cache
// setting QUARVEL_PIN_CERT (by default the local test service's certificate under tools/service/).
// Everything here is immutable once built and safe to share between threads.
//
// Errors: "parse pinned certificate" (parse) over the PEM reader's error; "no certificate in the
// pin file" (invalid); "TLS settings refused" (invalid) over the TLS library's error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/text/sha256.hpp"

struct ssl_ctx_st;
struct x509_st;

namespace quarvel::net {

// The SHA-256 digest of one pinned certificate's DER bytes.
using Pin = text::Sha256Digest;

// Cipher suites, key exchange groups and handshake signature schemes the clients offer, in order
// of preference (OpenSSL's list syntax).
inline constexpr std::string_view tls13_cipher_suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view tls12_cipher_list =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view tls_groups = "X25519:P-256:P-384";
inline constexpr std::string_view tls_signature_schemes =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";

// The built-in pin data: one PEM certificate (the deployment certificate).
std::string_view builtin_pin_pem();

// The digests of every CERTIFICATE item of pem, in text order; items with other labels (keys,
// requests) are skipped. At least one certificate is required.
Result<std::vector<Pin>> parse_pins(std::string_view pem);

// Whether the SHA-256 of der (a certificate's DER encoding) equals one of pins, all 32 bytes.
bool is_pinned(const std::vector<Pin>& pins, std::string_view der);

// The TLS settings of one client: TLS 1.3 and 1.2, the fixed suites, groups and schemes above, the
// pins in place of certificate validation, no client certificate, and the ALPN list (empty: the
// extension is not sent). Copies share the pins.
struct TlsConfig {
  std::shared_ptr<const std::vector<Pin>> pins;  // never empty
  std::vector<std::string> alpn;
};

// The configuration over the built-in pin data.
Result<TlsConfig> build_tls_config();
// The configuration over other pin data (tests hand their own certificates).
Result<TlsConfig> build_tls_config(std::string_view pin_pem);
// The configuration over digests already read; an empty list is refused.
Result<TlsConfig> build_tls_config(std::vector<Pin> pins);

// Puts config into an OpenSSL context: protocol versions, suites, groups, schemes, ALPN, an empty
// certificate store, peer verification on, and the pin check as the context's certificate
// verifier. config must outlive ctx (the verifier keeps a pointer to its pins).
Status apply_tls_config(ssl_ctx_st* ctx, const TlsConfig& config);

}  // namespace quarvel::net
