// Shared by the server's tests: an AppState with its audio side, served on a loopback listener
// of its own on a port the kernel picks, and stopped with the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app.hpp"
#include "audio/settings.hpp"
#include "platform/headless_shell.hpp"
#include "server/access.hpp"
#include "server/listener.hpp"
#include "util/fd.hpp"
#include "util/runtime.hpp"
#include "temp_folder.hpp"

namespace zelvo::testing {

inline sockaddr_in loopback_address(std::uint16_t port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A test that changes the server's settings does so in its own SetUp, before calling this one.
struct ServerFixture : ::testing::Test {
  HeadlessShell shell;
  Runtime runtime{2};
  std::filesystem::path root = temp_folder("zelvo-server-");
  std::shared_ptr<AppState> state = std::make_shared<AppState>(shell, runtime, root / "data", root / "ext", false);
  std::uint16_t port = 0;

  void SetUp() override {
    ASSERT_TRUE(init_token());
    state->audio = make_audio_state(root / "data");  // /ext asks the audio side for its mode
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr = loopback_address();
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    spawn_server(state, std::move(listener));
  }
  void TearDown() override {
    runtime.stop();
    std::error_code ignored;  // a fixture's clean-up never throws
    std::filesystem::remove_all(root, ignored);
  }

  // The host check compares with the process-wide port, whatever this listener's is.
  std::string host() const { return fmt::format("127.0.0.1:{}", PORT()); }
};

}  // namespace zelvo::testing
