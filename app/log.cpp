#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "app/app_delegate.h"
#include "app/log_line.h"

namespace vonel {

namespace {
// Serialises writers of this process; O_APPEND keeps other processes' lines whole.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point when, const std::string& message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return std::string("[") + stamp + "] " + message + "\n";
}

void appendLogLine(const std::string& path, const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  // /tmp is shared by every user: a link planted at the path must not redirect our writes, and
  // a FIFO or device there must neither block the open nor take the line.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

void AppDelegate::log(const std::string& message) {
  appendLogLine(logPath_, formatLogLine(platform_.clock().now(), message));
}

}  // namespace vonel
