// One running copy per user: a lock the kernel releases when the process ends (so a restart
// that replaces the process in place finds it free), and a socket beside it on which a
// second launch asks the running copy to bring its window back.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QObject>

#include "util/error.hpp"
#include "util/fd.hpp"

class QLocalServer;

namespace zelvo {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // Takes the lock in `folder`. Absent when another copy holds it and has shown its window:
  // this process should end. While the copy that holds it answers no more (it is quitting),
  // waits for it to end and takes the lock then.
  static Result<std::optional<std::unique_ptr<SingleInstance>>> claim(const std::filesystem::path& folder);

  // Starts answering later launches; `on_second_launch` runs on the main thread.
  Result<> listen(std::function<void()> on_second_launch);
  // Answers no more, from the end of the event loop: a launch during the quit then waits for
  // the lock instead of for an answer that cannot come.
  void stop_answering();

  SingleInstance(UniqueFd lock, std::filesystem::path socket_path);
  ~SingleInstance() override;

 private:
  void answer_next();

  UniqueFd lock_;
  std::filesystem::path socket_path_;
  QLocalServer* server_ = nullptr;
  std::function<void()> on_second_launch_;
};

}  // namespace zelvo
