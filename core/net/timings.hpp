// Every fixed time of the network layer in one struct, so tests can run the same code in
// milliseconds.
#pragma once

#include <chrono>

namespace quarvel::net {

// The values below are the product's; tests build their own Timings with short values and hand it
// to the client builders (the resumable GET reads its deadlines from the client it is given).
struct Timings {
  // A connection must be set up (TCP and TLS) within this time.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(3)};
  // One request, from the start of its connection to the end of the response body.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  // Resumable GET: from sending the request until the whole response head has arrived.
  std::chrono::milliseconds answer_deadline{std::chrono::seconds(15)};
  // Resumable GET: for each next piece of the body, started again after every piece.
  std::chrono::milliseconds read_deadline{std::chrono::seconds(10)};
  // Base delay of the default back-off (1 s, 2 s, 4 s, then 8 s before every further try).
  std::chrono::milliseconds default_backoff_base{std::chrono::seconds(1)};
  // How long a content source is skipped after a transient failure.
  std::chrono::milliseconds source_cooldown{std::chrono::seconds(300)};
};

}  // namespace quarvel::net
