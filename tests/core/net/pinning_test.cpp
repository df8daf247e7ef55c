// The pin reader and the TLS settings: which PEM items become pins, and the errors of bad pin data.
#include "core/net/pinning.hpp"

#include <gtest/gtest.h>

#include "core/text/base64.hpp"
#include "tests/support/test_service.hpp"

namespace quarvel::net {
namespace {

using testing::net_fixture;
using testing::read_text;

// Pins are compared as hex so that a failure prints text that can be held against the output of a
// command-line tool.
std::string hex(const Pin& pin) {
  return text::to_hex(pin);
}

TEST(ParsePins, DigestIsTheSha256OfTheCertificateDer) {
  // Digest taken with: openssl x509 -in pinned_expired.pem -outform der | sha256sum
  const auto pins = parse_pins(read_text(net_fixture("pinned_expired.pem")));
  ASSERT_TRUE(pins) << "parse: " << pins.error().full_text();
  ASSERT_EQ(pins->size(), 1u) << "one certificate, one pin";
  // The value is 64 hex digits, that is 32 bytes. It comes from a separate tool, so a mistake in
  // the parser cannot hide in the expected value; a renewed fixture needs a new digest.
  EXPECT_EQ(hex(pins->front()), "60caa9078cac5d7fe0308fe586ef75cf75ac1489a66679ecd08309b94b268525");
}

TEST(ParsePins, EveryCertificateInTextOrderOthersSkipped) {
  // The expected pins are read from files with one certificate each, which makes the order in the
  // combined text checkable.
  const auto leaf = parse_pins(read_text(net_fixture("leaf_by_issuer.pem")));
  const auto issuer = parse_pins(read_text(net_fixture("issuer.pem")));
  ASSERT_TRUE(leaf && issuer);
  // The key item and the loose line come before the chain, so the reader has to pass over both and
  // still find the certificates behind them.
  const std::string text = read_text(net_fixture("issuer.key")) + "some words between items\n" +
                           read_text(net_fixture("chain.pem"));
  const auto pins = parse_pins(text);
  ASSERT_TRUE(pins) << "parse: " << pins.error().full_text();
  ASSERT_EQ(pins->size(), 2u) << "the key item is skipped";
  EXPECT_EQ(pins->at(0), leaf->front()) << "leaf first";
  EXPECT_EQ(pins->at(1), issuer->front()) << "issuer second";
}

// Two kinds are told apart: "invalid" when the text holds no certificate item, and "parse" when an
// item begins but cannot be read.
TEST(ParsePins, BadPinData) {
  struct Case {
    const char* name;
    std::string pem;
    std::string message;
    ErrorKind kind;
  };
  const std::string cert = read_text(net_fixture("unpinned.pem"));
  std::string broken = cert;
  // The first newline ends the BEGIN line, so the fifth to eighth characters of the first Base64
  // line are overwritten. "!" is not in the Base64 alphabet, and the length stays the same.
  broken.replace(broken.find('\n') + 5, 4, "!!!!");
  const Case cases[] = {
      {"empty text", "", "no certificate in the pin file", ErrorKind::invalid},
      {"key only", read_text(net_fixture("unpinned.key")), "no certificate in the pin file",
       ErrorKind::invalid},
      {"no PEM at all", "just words\n", "no certificate in the pin file", ErrorKind::invalid},
      {"bad base64", broken, "parse pinned certificate", ErrorKind::parse},
      {"missing end line", cert.substr(0, cert.size() / 2), "parse pinned certificate",
       ErrorKind::parse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pins = parse_pins(c.pem);
    ASSERT_FALSE(pins) << "bad data is refused";
    EXPECT_EQ(pins.error().message(), c.message);
    EXPECT_EQ(pins.error().kind(), c.kind);
    // Only damaged data has an underlying reader error to pass on; a text without a certificate
    // has none.
    if (c.kind == ErrorKind::parse) {
      EXPECT_FALSE(pins.error().causes().empty()) << "the reader's error as cause";
    }
  }
}

TEST(BuiltInPins, AreTheLocalServiceCertificate) {
  const auto builtin = parse_pins(builtin_pin_pem());
  const auto service = parse_pins(read_text(testing::service_cert()));
  ASSERT_TRUE(builtin) << "built-in pin data reads: " << builtin.error().full_text();
  ASSERT_TRUE(service);
  EXPECT_EQ(*builtin, *service) << "the default build pins the local service";
  EXPECT_EQ(builtin_pin_pem().find("PRIVATE KEY"), std::string_view::npos) << "no key built in";
  // Called without pins, it takes the built-in ones, which the comparison below confirms.
  const auto config = build_tls_config();
  ASSERT_TRUE(config) << config.error().full_text();
  EXPECT_EQ(*config->pins, *builtin);
  EXPECT_TRUE(config->alpn.empty()) << "no ALPN protocol unless a client sets one";
}

// An empty list is refused when the settings are built, with the same message as a pin file
// without a certificate, so the mistake does not first show up as a failed connection.
TEST(BuildTlsConfig, RefusesEmptyPins) {
  const auto config = build_tls_config(std::vector<Pin>{});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "no certificate in the pin file");
}

// The DER bytes of the first certificate of a PEM text (its Base64 lines joined and decoded).
std::string der_of(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  // The start is moved past the marker itself, and the line break after it is dropped in the loop.
  // The text must contain a certificate.
  const std::size_t start = pem.find(begin) + begin.size();
  const std::size_t end = pem.find("-----END CERTIFICATE-----");
  std::string b64;
  for (const char c : pem.substr(start, end - start)) {
    if (c != '\n' && c != '\r')
      b64 += c;
  }
  // Failed decoding gives an empty string, which the caller checks for before it uses the bytes.
  return text::base64_decode(b64).value_or("");
}

TEST(IsPinned, ComparesTheDigestOfTheWholeDer) {
  const std::string pem = read_text(net_fixture("unpinned.pem"));
  const auto pins = parse_pins(pem);
  ASSERT_TRUE(pins);
  // The bytes are decoded here and not taken from parse_pins, so the digest is checked against a
  // second route to the same certificate.
  const std::string der = der_of(pem);
  ASSERT_FALSE(der.empty());
  EXPECT_TRUE(is_pinned(*pins, der)) << "the certificate itself";
  EXPECT_FALSE(is_pinned(*pins, der.substr(0, der.size() - 1))) << "one byte short";
  std::string changed = der;
  // Flips the lowest bit of the middle byte. The length does not change, so only the digest can
  // tell the two apart.
  changed[changed.size() / 2] ^= 1;
  EXPECT_FALSE(is_pinned(*pins, changed)) << "one bit changed";
  const auto other = parse_pins(read_text(net_fixture("issuer.pem")));
  ASSERT_TRUE(other);
  // The matching pin goes in last, so a check that looked only at the first pin would fail.
  std::vector<Pin> both = *other;
  both.push_back(pins->front());
  EXPECT_TRUE(is_pinned(both, der)) << "any pin of the list";
}

}  // namespace
}  // namespace quarvel::net
