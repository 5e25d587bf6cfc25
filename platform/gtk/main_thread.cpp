#include "platform/gtk/main_thread.h"

#include <glib.h>

namespace plumora::gtk {

namespace {
gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void MainThread::queue(std::function<void()> task) {
  // An idle source of default priority: tasks run in the order they were queued, interleaved
  // fairly with window and network events.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_queued, new std::function<void()>(std::move(task)),
                        free_queued);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

Status MainThread::post(std::function<void()> task) {
  if (!accepting()) return failure(LOOP_ENDED_ERROR);
  if (on_loop_thread()) {
    task();
    return success();
  }
  queue(std::move(task));
  return success();
}

}  // namespace plumora::gtk
