#pragma once
// A blocking HTTPS GET that reads the whole body into memory. The server's certificate is
// checked against the system's trusted roots, redirects are followed (to https only), and no
// header of our own is sent.
//
// Time-outs: connecting (TCP and TLS) may take at most `connect_timeout` (30 s by default); a
// transfer that moves less than one byte per second for `stall_timeout` (60 s by default) is
// abandoned; and the whole request, from connecting to the body's last byte, may take at most
// `time_limit` (1 hour by default), so that a server that keeps a transfer moving slowly
// cannot hold the caller for ever.
//
// Error texts are libcurl's: its error buffer when it has one (that names the host, the status
// or the certificate problem), otherwise curl_easy_strerror's text for the code. A body over
// the limit fails with "Maximum file size exceeded" whether or not the server sent its length.
//
// Safe to call from several threads at once; each call has its own connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlix::net {

// Called before each piece of the body is kept, with its length and the body's announced
// length (nullopt when the server sent none, e.g. a chunked body); only for a response whose
// status is 2xx. Runs on the calling thread.
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

struct HttpsRequest {
  std::string url;                   // https only; anything else fails before connecting
  std::uint64_t body_limit = 0;      // bytes; a longer body fails. 0: no limit
  bool fail_on_error_status = true;  // status >= 400 fails with the client's text
  ChunkCallback on_chunk;            // optional
  std::optional<std::filesystem::path> ca_file;  // tests: trust this CA bundle instead
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  std::chrono::milliseconds time_limit{std::chrono::hours(1)};  // 0: no limit
};

struct HttpsResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::string body;
};

Result<HttpsResponse> https_get(const HttpsRequest& request);

// An https address: "https://" in any letter case, then at least one character more.
bool is_https_url(std::string_view url);

// The text for an address that is not https (the client refuses it before connecting). The
// address may come from a download (a manifest's package): it is quoted clipped.
std::string not_https_text(const std::string& url);

}  // namespace quenlix::net
