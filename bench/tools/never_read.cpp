// A client that never reads: opens connections to 127.0.0.1:<port>, each with a receive buffer
// of about 1 KiB, sends one GET <path> on each and holds them unread, so that the server's
// replies wait in their writes. Prints "<opened> <failed>" once all are tried, then waits to be
// ended.
//
//   never_read_flood <port> <connections> <path>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <connections> <path>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long count = std::atol(argv[2]);
  const std::string request =
      std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] + "\r\n\r\n";
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> held;
  long failed = 0;
  for (long i = 0; i < count; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    // Set before the connect, so that the window the server sees is small from the start.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      if (fd >= 0) ::close(fd);
      failed++;
      continue;
    }
    held.push_back(fd);
  }
  std::printf("%zu %ld\n", held.size(), failed);
  std::fflush(stdout);
  for (;;) ::pause();
}
