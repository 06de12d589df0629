// A kernel socket table of any content: the owner of one loopback connection is read from its
// own line only, so lines before or after it that are not it change nothing.
#include <arpa/inet.h>

#include <string>

#include "fuzz.hpp"
#include "server/peer_user.hpp"

namespace {

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

std::optional<uid_t> owner(std::string_view table) {
  return zelvo::socket_owner_in_table(table, kLoopback, 40000, kLoopback, 7777);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto table = fuzz_text(data, size);
  auto found = owner(table);
  // The kernel's heading, and a socket of the same ports the other way round.
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string reversed = "   9: 0100007F:1E61 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  4242 0 1\n";
  FUZZ_CHECK(owner(heading + std::string(table)) == found);
  FUZZ_CHECK(owner(reversed + std::string(table)) == found);
  if (auto nl = table.find('\n', size / 2); nl != std::string_view::npos) {
    auto first = owner(table.substr(0, nl + 1));
    auto rest = owner(table.substr(nl + 1));
    FUZZ_CHECK(found == (first ? first : rest));
  }
  if (found) FUZZ_CHECK(table.find(std::to_string(*found)) != std::string_view::npos);
  return 0;
}
