// The single-instance lock and the hand-over of a second launch.
#include "platform/qt_single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include <QLocalServer>
#include <QLocalSocket>
#include <fmt/format.h>

#include "util/files.hpp"
#include "util/log.hpp"

namespace zelvo {

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
constexpr char kRequest[] = "focus\n";

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return failure(Error::from_errno(ENAMETOOLONG));
  std::copy(path.native().begin(), path.native().end(), addr.sun_path);
  return addr;
}

// Asks the running copy to show its window and waits until it has answered or gone. The
// running copy may still be starting, so the socket is tried for a few seconds.
void hand_over(const std::filesystem::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) {
    log_line("single instance: " + addr.error().detail());
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) return;
      pollfd p{fd.get(), POLLIN, 0};
      ::poll(&p, 1, 5000);  // the answer, or the running copy closing the connection
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log_line("single instance: the running copy does not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

SingleInstance::SingleInstance(UniqueFd lock, std::filesystem::path socket_path)
    : lock_(std::move(lock)), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

Result<std::optional<std::unique_ptr<SingleInstance>>> SingleInstance::claim(const std::filesystem::path& folder) {
  if (auto ok = create_folders(folder); !ok) return failure(std::move(ok.error()).context("creating " + folder.string()));
  auto lock_path = folder / kLockName;
  // Close-on-exec: a process that replaces itself in place drops the lock and takes it anew.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return failure(Error::from_errno(errno).context("opening " + lock_path.string()));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return failure(Error::from_errno(errno).context("locking " + lock_path.string()));
    hand_over(folder / kSocketName);
    return std::optional<std::unique_ptr<SingleInstance>>();
  }
  return std::optional(std::make_unique<SingleInstance>(std::move(fd), folder / kSocketName));
}

Result<> SingleInstance::listen(std::function<void()> on_second_launch) {
  on_second_launch_ = std::move(on_second_launch);
  if (auto addr = socket_address(socket_path_); !addr) return failure(addr.error());
  // Whoever holds the lock owns the socket path: a file left there by a copy that died is ours.
  QString path = QString::fromStdString(socket_path_.string());
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) return failure(server_->errorString().toStdString());
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::answer_next);
  return {};
}

void SingleInstance::answer_next() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    // Only our own user's processes may bring the window forward.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid()) {
      peer->abort();
      continue;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
      if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > 64) peer->abort();
        return;
      }
      QByteArray line = peer->readLine();
      if (line == QByteArray(kRequest)) {
        if (on_second_launch_) on_second_launch_();
        peer->write("ok\n");
      }
      peer->disconnectFromServer();
    });
  }
}

}  // namespace zelvo
