// Watching a directory for files that change, through GIO's file monitor (inotify here).
#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

class GioDirectoryWatcher : public DirectoryWatcher {
 public:
  std::shared_ptr<DirectoryWatch> watch(
      const std::string& directory,
      std::function<void(const std::string& name, FileChange change)> changed) override;
};

}  // namespace vonel::platform::gtk
