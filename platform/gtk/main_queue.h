/*
 * Queues work on the main loop, and can drive that loop in place until a condition holds or time
 * runs out. The condition is checked before each turn.
 */
#pragma once

#include "platform/platform.h"

namespace vonel::platform::gtk {

// The GLib main context of the main thread.
class GtkMainQueue : public MainQueue {
 public:
  void async(std::function<void()> work) override;
  std::shared_ptr<WorkItem> asyncAfter(double delaySeconds, std::function<void()> work) override;
  std::shared_ptr<RepeatingTimer> scheduleRepeating(double intervalSeconds,
                                                    std::function<void()> tick) override;
  void runUntil(const std::function<bool()>& done, double timeoutSeconds) override;
};

}  // namespace vonel::platform::gtk
