// The ends that nobody asks for: a signal to stop, and the loss of the display. Both
// take the same clean-up as an exit request, so that no tray icon's folder is left.
#include "app_internal.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>

namespace shell {
namespace {

App* g_ending_app = nullptr;

// Ends the event loop as an exit request does, with the status that a shell reports
// for a process ended by that signal.
gboolean on_stop_signal(gpointer data) {
  const int signal = GPOINTER_TO_INT(data);
  if (g_ending_app) end_event_loop(*g_ending_app, 128 + signal, false);
  return G_SOURCE_CONTINUE;
}

// Xlib calls this when the X server has gone; it must not return. GTK can do nothing
// more, so only the icons' files are removed before the process ends with 1, as GTK's
// own handler would end it.
int on_display_lost(Display*) {
  std::fputs("The connection to the display was lost; ending.\n", stderr);
  if (g_ending_app) remove_tray_folders(*g_ending_app);
  leave_process(1);
}

}  // namespace

void end_cleanly_on_signals_and_display_loss(App& app) {
  g_ending_app = &app;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_stop_signal, GINT_TO_POINTER(signal));
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
}

}  // namespace shell
