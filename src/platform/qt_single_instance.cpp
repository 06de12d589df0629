// The single-instance lock and the hand-over of a second launch.
#include "platform/qt_single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <utility>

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
constexpr char kAnswer[] = "ok\n";

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return failure(Error::from_errno(ENAMETOOLONG));
  std::copy(path.native().begin(), path.native().end(), addr.sun_path);
  return addr;
}

// Asks the running copy to show its window; true once it has said it did. A copy that is
// starting does not listen yet, and one that is quitting listens no more.
bool ask_to_show(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) return false;
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;  // the answer, or the running copy closing the connection
  char answer[sizeof kAnswer - 1];
  return ::recv(fd.get(), answer, sizeof answer, MSG_WAITALL) == static_cast<ssize_t>(sizeof answer) &&
         std::equal(answer, answer + sizeof answer, kAnswer);
}

}  // namespace

SingleInstance::SingleInstance(UniqueFd lock, std::filesystem::path socket_path)
    : lock_(std::move(lock)), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() { stop_answering(); }

Result<std::optional<std::unique_ptr<SingleInstance>>> SingleInstance::claim(const std::filesystem::path& folder) {
  if (auto ok = create_folders(folder); !ok) return failure(std::move(ok.error()).context("creating " + folder.string()));
  auto lock_path = folder / kLockName;
  // Close-on-exec: a process that replaces itself in place drops the lock and takes it anew.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return failure(Error::from_errno(errno).context("opening " + lock_path.string()));
  auto socket_path = folder / kSocketName;
  auto addr = socket_address(socket_path);
  // Until the running copy shows its window, or it ends and the lock is ours: a copy that is
  // quitting answers no more, and a launch meanwhile starts once it has gone.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool said = false;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return std::optional(std::make_unique<SingleInstance>(std::move(fd), std::move(socket_path)));
    if (errno != EWOULDBLOCK) return failure(Error::from_errno(errno).context("locking " + lock_path.string()));
    if (!addr) return failure(std::move(addr.error()).context("reaching the running copy"));
    if (ask_to_show(*addr)) return std::optional<std::unique_ptr<SingleInstance>>();
    if (!said && std::chrono::steady_clock::now() >= patience) {
      log_line("single instance: the running copy does not answer; waiting for it to end");
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void SingleInstance::stop_answering() {
  if (!server_) return;
  // The connections it had taken go with it, unanswered, as do those still queued.
  delete std::exchange(server_, nullptr);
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
        peer->write(kAnswer);
      }
      peer->disconnectFromServer();
    });
  }
}

}  // namespace zelvo
