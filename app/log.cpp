/*
 * Stamps each message in UTC and appends it to the log file under one lock; a line the main path
 * turns away as not ours goes to the fallback path.
 */
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "app/app_delegate.h"
#include "app/log_line.h"
#include "platform/posix/file_io.h"

namespace vonel {

namespace {
// Serialises writers of this process; O_APPEND keeps other processes' lines whole.
std::mutex& logMutex() {
  // Built once, on first use, even when threads race for it.
  static std::mutex mutex;
  return mutex;
}
}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point when, const std::string& message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r fills the caller's buffer; gmtime's shared one could be overwritten by another
  // thread.
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return std::string("[") + stamp + "] " + message + "\n";
}

LogWrite appendLogLine(const std::string& path, const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  switch (platform::appendToOwnFile(path, line)) {
    case platform::AppendResult::Written:
      return LogWrite::Written;
    case platform::AppendResult::NotOurs:
      return LogWrite::NotOurs;
    case platform::AppendResult::Failed:
      break;
  }
  return LogWrite::Failed;
}

std::string fallbackLogFilePath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Unset, empty or relative gives an empty path, which log() takes as no fallback.
  if (!runtime || *runtime != '/') return {};
  return std::string(runtime) + "/vonel_app.log";
}

void AppDelegate::log(const std::string& message) {
  const std::string line = formatLogLine(platform_.clock().wallNow(), message);
  // A write that ends as Failed is not tried elsewhere; its line is dropped.
  if (appendLogLine(logPath_, line) == LogWrite::NotOurs && !fallbackLogPath_.empty())
    appendLogLine(fallbackLogPath_, line);
}

}  // namespace vonel
