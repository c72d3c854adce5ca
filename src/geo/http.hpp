#pragma once
// Blocking HTTP(S) downloads with retries, over libcurl. Every attempt uses a client of its
// own: nothing (connection, cookie, session) is shared between attempts or calls, so calls
// from several threads are independent.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace korvath {

using Bytes = std::vector<std::uint8_t>;

// The largest response body accepted, bytes (10 MiB).
inline constexpr std::uint64_t http_body_limit = 10485760;

struct HttpSettings {
    // Pause before each of the four attempts.
    std::array<std::chrono::milliseconds, 4> pauses{std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                    std::chrono::milliseconds(1000),
                                                    std::chrono::milliseconds(2000)};
    // Covers one whole attempt: name lookup, connection, TLS, request and body.
    std::chrono::milliseconds timeout{90000};
    std::uint64_t body_limit = http_body_limit;
    // Certificates to trust in place of the system's (PEM); tests name their own here.
    std::string ca_file;
    // When set and true, downloads give up: a pause ends early and a transfer in progress
    // stops within about a second (how often the HTTP client looks while nothing arrives).
    // Whoever must not wait out a slow server (a closing window) sets it.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

// The failure of a download given up through HttpSettings::cancel.
inline constexpr const char* http_cancelled_message = "the download was cancelled";

// Initialises libcurl once for the process. Call it before starting any thread that
// downloads (the program calls it at start); later calls do nothing.
void http_init();

// One GET of `url` (http or https only, redirects too, but an https request follows https
// redirects alone; TLS certificates verified; user agent "korvath/0.1") → the whole body,
// or the message of the attempt that failed. A status of 400 or more fails with "http
// status: {}", a body over the limit with "the response body is larger than request limit:
// {}". Never throws.
Result<Bytes> http_get_once(std::string_view url, const HttpSettings& s = {});

// Up to four attempts of http_get_once, sleeping each attempt's pause on the calling thread
// first → the first body that arrives, or the last attempt's message (earlier ones are
// dropped). Worst case: the pauses plus four time-outs, unless cancelled.
Result<Bytes> http_get_with_retry(std::string_view url, const HttpSettings& s = {});

}  // namespace korvath
