// Hands a task to the process's default GLib main context: the browser
// process's UI loop, or a web process's main thread for the page bridge.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace parvel {

/// Runs `task` once on the thread that iterates the default main context.
/// Safe from any thread; never runs the task on the calling thread, even when
/// the main thread is not iterating at the moment (it is queued as an idle
/// source until it does). Tasks posted from one thread run in posting order.
inline void PostToMainLoop(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  // Default priority, as before: ahead of redraws, so pushes are not starved.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace parvel
