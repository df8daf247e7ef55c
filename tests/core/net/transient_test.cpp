// The transient-failure rule over synthetic error chains.
#include "core/net/transient.hpp"

#include <gtest/gtest.h>

namespace quarvel::net {
namespace {

TEST(IsTransientError, KindFirstThenText) {
  struct Case {
    const char* name;
    Error error;
    bool transient;
  };
  // The kind decides first: connect and timeout are transient whatever the text says, while
  // http_status and cancelled are not, even when a URL in the chain holds a matching phrase. With
  // kind network or none given, the whole chain is searched without regard to case. The match is a
  // plain substring, so the "stall" in "install" makes a truncated download transient. A network
  // error with no known phrase, such as "unsafe-range-resume", stays permanent.
  const Case cases[] = {
      {"refused certificate",
       Error("certificate pin mismatch", ErrorKind::connect).caused_by("SSL certificate problem"),
       true},
      {"connect failure", Error("Failed to connect to h port 1", ErrorKind::connect), true},
      {"client time-out", Error("Operation timed out after 120000 ms", ErrorKind::timeout), true},
      {"status error whose text holds connection reset",
       Error("HTTP status 503 for url (https://h/connection reset)", ErrorKind::http_status),
       false},
      {"cancelled, although the URL holds install",
       Error("cancelled", ErrorKind::cancelled).wrap("get https://h/install/x"), false},
      {"connection reset in any case, deep in the chain",
       Error("Recv failure: Connection Reset by peer", ErrorKind::network).wrap("get https://h/a"),
       true},
      {"stall inside a longer word",
       Error("truncated: 1 of 2 bytes").wrap("get https://h/install/a"), true},
      {"stall", Error("stall"), true},
      {"tcp connect error", Error("TCP CONNECT ERROR: x"), true},
      {"deadline has elapsed", Error("deadline has elapsed"), true},
      {"operation timed out", Error("operation timed out"), true},
      {"connection refused", Error("x").caused_by("Connection refused"), true},
      {"plain network failure",
       Error("transfer closed with 10 bytes remaining", ErrorKind::network), false},
      {"size error",
       Error("response too large (2 > 1)", ErrorKind::too_large).wrap("get https://h/a"), false},
      {"hash mismatch", Error("hash-mismatch", ErrorKind::hash_mismatch), false},
      {"unsafe resume", Error("unsafe-range-resume", ErrorKind::network).wrap("get https://h/a"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure message prints the full chain, because the phrase that matched may sit in a
    // wrapper or a cause.
    EXPECT_EQ(is_transient_error(c.error), c.transient) << c.error.full_text();
  }
}

}  // namespace
}  // namespace quarvel::net
