// HTTPS downloads through libcurl.
#include "update/fetch.hpp"

#include <atomic>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "identity.hpp"

namespace zelvo {

namespace {

// Fetches one https address into memory, blocking the calling thread until the transfer ends.
// fetch_https hands libcurl a Body on its own stack, which collect fills block by block up to the
// size limit, while go_on polls the process-wide flag that abort_transfers sets. The result is
// then judged in order: size, abort, other transfer errors, HTTP status.
struct Body {
  std::string bytes;
  std::size_t max = 0;
  bool too_big = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  // Reaching max exactly is allowed: with max 10 and 8 bytes held, a block of 2 fits and one of 3
  // is refused.
  if (body->bytes.size() + n > body->max) {
    body->too_big = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, n);
  return n;
}

std::atomic<bool> aborting{false};

// Called while a transfer runs (at least once a second, idle or not): non-zero ends it.
int go_on(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return aborting.load() ? 1 : 0; }

bool curl_ready() {
  // Runs once even when threads race here; a failure is remembered and not retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

// Nothing clears the flag, so fetches stay refused until the process ends.
void abort_transfers() { aborting.store(true); }

Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits, const std::string& ca_file) {
  if (!url.starts_with("https://")) return failure(fmt::format("{} is not an https address", url));
  if (aborting.load()) return failure(fmt::format("can't fetch {}: Zelvo is quitting", url));
  if (!curl_ready()) return failure("the network library cannot start");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return failure("the network library cannot start");
  CURL* c = curl.get();
  Body body{.bytes = {}, .max = limits.max_bytes, .too_big = false};
  char error[CURL_ERROR_SIZE] = "";
  const std::string agent = fmt::format("{}/{}", APP_NAME, APP_VERSION);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The prefix test above sees only the first address, so redirects need their own limit.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.total.count()));
  // Refuses early when the server announces the size; collect catches a body whose length is not
  // announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, go_on);
  // Progress calls are off by default, and go_on would not run without this.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  CURLcode rc = curl_easy_perform(c);
  // A refusal by collect comes back as a plain write error, so the flag is tested before the
  // general case.
  if (body.too_big || rc == CURLE_FILESIZE_EXCEEDED)
    return failure(fmt::format("{} is larger than {} bytes", url, limits.max_bytes));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return failure(fmt::format("can't fetch {}: Zelvo is quitting", url));
  if (rc != CURLE_OK)
    return failure(fmt::format("can't fetch {}: {}", url, *error ? error : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects were followed, so this is the last answer's status.
  if (status < 200 || status > 299) return failure(fmt::format("{} answered with status {}", url, status));
  return std::move(body.bytes);
}

}  // namespace zelvo
