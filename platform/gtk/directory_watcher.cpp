#include "platform/gtk/directory_watcher.h"

#include <gio/gio.h>

#include <cstring>
#include <optional>
#include <utility>

#include "platform/gtk/c_callback.h"
#include "platform/gtk/gobject_ptr.h"

namespace vonel::platform::gtk {

namespace {

// GIO holds back a second change of one file for this long (800 ms by default); an append is
// worth reporting at once.
constexpr gint kRateLimitMs = 10;

// GIO's stand-in where the kernel offers no change notification: it stats on a timer.
bool isPollingMonitor(GFileMonitor* monitor) {
  return std::strstr(G_OBJECT_TYPE_NAME(monitor), "Poll") != nullptr;
}

std::string baseName(GFile* file) {
  if (!file) return {};
  const GCharPtr name(g_file_get_basename(file));
  return name ? name.get() : "";
}

class GioDirectoryWatch : public DirectoryWatch {
 public:
  GioDirectoryWatch(GObjectPtr<GFileMonitor> monitor,
                    std::function<void(const std::string&, FileChange)> changed)
      : monitor_(std::move(monitor)), changed_(std::move(changed)) {
    g_file_monitor_set_rate_limit(monitor_.get(), kRateLimitMs);
    handler_ = connectBorrowed<&GioDirectoryWatch::onChanged>(monitor_.get(), "changed", *this);
  }
  ~GioDirectoryWatch() override {
    g_signal_handler_disconnect(monitor_.get(), handler_);
    g_file_monitor_cancel(monitor_.get());
  }
  GioDirectoryWatch(const GioDirectoryWatch&) = delete;
  GioDirectoryWatch& operator=(const GioDirectoryWatch&) = delete;

  bool polling() const override { return isPollingMonitor(monitor_.get()); }

 private:
  void onChanged(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event) {
    std::optional<std::pair<std::string, FileChange>> report;
    switch (event) {
      case G_FILE_MONITOR_EVENT_CHANGED:
      case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      case G_FILE_MONITOR_EVENT_CREATED:
        report.emplace(baseName(file), FileChange::Written);
        break;
      case G_FILE_MONITOR_EVENT_MOVED_IN:
        report.emplace(baseName(file), FileChange::Arrived);
        break;
      case G_FILE_MONITOR_EVENT_RENAMED:
        // Within the directory: `other` is the new name.
        report.emplace(baseName(other), FileChange::Arrived);
        break;
      default:
        break;  // gone, attributes, unmounts: nothing arrived to read
    }
    if (report && !report->first.empty()) changed_(report->first, report->second);
  }

  GObjectPtr<GFileMonitor> monitor_;
  std::function<void(const std::string&, FileChange)> changed_;
  gulong handler_ = 0;
};

}  // namespace

std::shared_ptr<DirectoryWatch> GioDirectoryWatcher::watch(
    const std::string& directory,
    std::function<void(const std::string& name, FileChange change)> changed) {
  const auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(directory.c_str()));
  GError* rawError = nullptr;
  // Renames inside the directory come as one event that names both sides.
  auto monitor = GObjectPtr<GFileMonitor>::adopt(
      g_file_monitor_directory(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &rawError));
  const GErrorPtr error(rawError);
  if (!monitor) return nullptr;
  return std::make_shared<GioDirectoryWatch>(std::move(monitor), std::move(changed));
}

}  // namespace vonel::platform::gtk
