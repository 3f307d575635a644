// Hands a task to the process's default GLib main context: the browser
// process's UI loop, or a web process's main thread for the page bridge.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace parvel {

/// Runs `task` once on the default main context. Safe from any thread.
inline void PostToMainLoop(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace parvel
