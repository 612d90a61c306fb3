// The whole tree of processes a child started: tracked while it runs, recorded on disk for the
// next run, and stopped with SIGTERM and, after a grace time, SIGKILL.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/posix/process_tree.h"

namespace vonel::platform::gtk {

class TrackedTree : public std::enable_shared_from_this<TrackedTree> {
 public:
  // `root` is the child itself; call track() once the object is owned by a shared pointer.
  explicit TrackedTree(ProcessIdentity root);
  ~TrackedTree();
  TrackedTree(const TrackedTree&) = delete;
  TrackedTree& operator=(const TrackedTree&) = delete;

  void track();
  // SIGTERM and SIGCONT to every member now, SIGKILL to those left after the grace time. With
  // `stopped`, the main loop waits and calls it once they are gone; without, a small forked
  // process sends the SIGKILL, so a quitting shell does not wait.
  void stop(std::function<void()> stopped);

 private:
  gboolean onTick();
  void refresh();
  void writeRecord();

  std::vector<ProcessIdentity> members_;
  std::string recordPath_;
  std::string recordText_;
  SourceHandle timer_;
};

// Stops what earlier runs of the shell recorded and did not stop (they were killed), each
// process checked against its recorded identity; `done` gets the number stopped, on the main
// loop (at once when there is nothing to stop).
void stopLeftoverTrees(std::function<void(size_t stopped)> done);

}  // namespace vonel::platform::gtk
