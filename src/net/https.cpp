/*
 * Fetches one https address per call through a curl handle that lives only as long as the call.
 * https_get turns away other schemes, then points curl at a Transfer on its own stack; while
 * curl_easy_perform blocks, on_data receives the body piece by piece, enforces the limit, reports
 * progress and gathers the bytes. Afterwards the limit flag is read before curl's own result code,
 * and the gathered body is moved into the response. Calls share nothing but the one-time global
 * initialisation.
 */
#include "net/https.h"

#include "base/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

namespace quenlix::net {
namespace {

constexpr std::string_view kScheme = "https://";
// curl's own default from 8.3 on; older versions follow redirects without end.
constexpr long kMaxRedirects = 30;


void global_init() {
  // Several threads may make their first request together: one runs the initialisation and the
  // others wait here until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpsRequest* request = nullptr;
  std::string body;
  bool over_limit = false;
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    // curl gives -1 when the server sent no length; an announced length of 0 is kept as 0.
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::uint64_t limit = t.request->body_limit;
  // A body without an announced length is only found too long while it arrives.
  if (limit != 0 && t.body.size() + length > limit) {
    // Tells https_get that the abort was ours, as curl itself would report just a failed write.
    // With a limit of 10 and 8 bytes kept, a piece of 2 still fits and a piece of 3 ends the
    // transfer.
    t.over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Progress is the wanted body's: an error page that is read (fail_on_error_status off) is
  // kept but not reported.
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (t.request->on_chunk && status >= 200 && status <= 299) {
    t.request->on_chunk(length, announced_length(t.curl));
  }
  t.body.append(data, length);
  return length;
}

std::string curl_text(CURLcode code, const char* buffer) {
  if (buffer[0] != '\0') {
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return text;
  }
  return curl_easy_strerror(code);
}

}  // namespace

bool is_https_url(std::string_view url) {
  // Also guarantees that std::equal below finds all 8 characters of the scheme in url.
  if (url.size() <= kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string not_https_text(const std::string& url) {
  return "Only https addresses can be fetched, not " + clip(url);
}

Result<HttpsResponse> https_get(const HttpsRequest& request) {
  if (!is_https_url(request.url)) return fail(not_https_text(request.url));
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(curl_easy_strerror(CURLE_FAILED_INIT));

  Transfer transfer{curl.get(), &request, {}, false};
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps curl from using signals for its time-outs, which would affect the whole process when
  // several threads fetch.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, request.fail_on_error_status ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(request.connect_timeout).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  if (request.body_limit != 0) {
    // Lets curl refuse an announced length over the limit before the body is read; on_data covers
    // the rest.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
  }
  if (request.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
    // Without this, a default certificate directory could still add its roots to those of the
    // given bundle.
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  if (transfer.over_limit) return fail(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED));
  if (code != CURLE_OK) return fail(curl_text(code, error_buffer));

  HttpsResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.content_length = announced_length(c);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace quenlix::net
