// The resumable GET: one URL from a content source into memory, with retries, back-off, range
// resume, the head and piece deadlines and the 64 MiB cap.
//
// A call runs in the caller's coroutine and spawns nothing; it holds no lock and shares only the
// client's connection pool, so several calls run at once (the channel index race runs one per
// source). The deadlines come from the client's Timings (answer_deadline, read_deadline). Every
// failed try logs one line through log::log_line, beginning "launcher: get {url} attempt {n}: ".
// A cancellation of the awaiting coroutine ends the call at its current wait with "cancelled"
// (cancelled), dropping the request and the partial body.
//
// Errors: "http-404", "response too large ({} > {})" and "response exceeds limit ({} bytes)"
// end the call at once without context; every other failure is retried while tries remain, and
// the last one is returned under the context "get {url}".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/base/error.hpp"
#include "core/net/http_client.hpp"
#include "core/net/resume_state.hpp"

namespace quarvel::net {

// The back-off exponent stops growing here: base × 2^min(k − 1, 3) before try k.
inline constexpr std::uint32_t backoff_max_doublings = 3;

// The wait before try k (0-based): none for the first, then base × 2^min(k − 1, 3).
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t k);

// Up to attempts tries (0: no request, the error "network" under the context); between tries the
// back-off from base_delay (zero: no wait).
asio::awaitable<Result<std::string>> fetch_with_retry(const HttpClient& client, std::string url,
                                                      std::uint32_t attempts,
                                                      std::chrono::nanoseconds base_delay);

// fetch_with_retry with the client's default back-off base (1 s: waits of 1, 2, 4, then 8 s).
asio::awaitable<Result<std::string>> fetch_with_default_backoff(const HttpClient& client,
                                                                std::string url,
                                                                std::uint32_t attempts);

}  // namespace quarvel::net
