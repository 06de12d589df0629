// HTTPS downloads for the updater: https only (redirects included), the system's trust store,
// and limits on connecting, stalling, the whole transfer and the size.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.hpp"

namespace zelvo {

struct FetchLimits {
  std::chrono::seconds connect{20};   // TCP and TLS set-up
  std::chrono::seconds stall{30};     // no byte for this long ends the transfer
  std::chrono::seconds total{1800};   // the whole transfer
  std::size_t max_bytes = 1 << 20;
};

// The whole body of a 2xx answer. `ca_file` empty: the system's certificate authorities.
// Blocking: run it on the blocking pool.
Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits, const std::string& ca_file);

// For the exit: ends every transfer in progress within moments, and refuses later ones, so
// a quit never waits on a slow server.
void abort_transfers();

}  // namespace zelvo
