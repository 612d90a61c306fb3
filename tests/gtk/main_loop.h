#pragma once

#include <glib.h>

#include <functional>

namespace vonel::platform::gtk {

// Runs the default main context until `done` holds; false when `seconds` passed first. The
// deadline is a plain GLib source of its own, not addSource (a test of it must not lean on it),
// and it wakes the loop even when nothing else would.
inline bool iterateUntil(const std::function<bool()>& done, guint seconds) {
  bool late = false;
  const guint deadline = g_timeout_add_seconds(
      seconds,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(deadline);
  return done();
}

}  // namespace vonel::platform::gtk
