#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

LogWrite appendLogLine(const std::string& path, const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  // /tmp is shared by every user: a link planted at the path must not redirect our writes, a
  // FIFO or device there must neither block the open nor take the line, and a file someone else
  // made there (which they can read) gets nothing.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0)
    return errno == ELOOP || errno == EISDIR || errno == EACCES || errno == ENXIO
               ? LogWrite::NotOurs
               : LogWrite::Failed;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return LogWrite::NotOurs;
  }
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return LogWrite::Written;
}

std::string fallbackLogFilePath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return {};
  return std::string(runtime) + "/vonel_app.log";
}

void AppDelegate::log(const std::string& message) {
  const std::string line = formatLogLine(platform_.clock().wallNow(), message);
  if (appendLogLine(logPath_, line) == LogWrite::NotOurs && !fallbackLogPath_.empty())
    appendLogLine(fallbackLogPath_, line);
}

}  // namespace vonel
