/*
 * Builds and tracks the modal device-chooser dialog. open_chooser allocates a Chooser, adds it to
 * a process-wide list and builds the dialog. chooser_put and chooser_remove keep one list row per
 * key, and each row stores its key so on_response can read the selection back. Every way the
 * dialog ends goes through its destroy signal: a response, close_chooser, destruction with its
 * parent, or a close request for the parent caught by on_event. There on_destroy frees the Chooser
 * and runs done with the stored result. While any chooser is open, on_event replaces the default
 * GDK event handler.
 */
#include "bluetooth_chooser.hpp"

#include <map>
#include <vector>

namespace shell::bluetooth {

// Frees itself in on_destroy, so the pointer open_chooser returns is dead once done has run.
struct Chooser {
  GtkWidget* dialog = nullptr;
  // A weak pointer, which GObject sets to null if the window is finalized first.
  GtkWidget* parent = nullptr;
  GtkWidget* list = nullptr;
  std::map<std::string, GtkWidget*> rows;  // key -> GtkListBoxRow
  std::function<void(std::optional<std::string>)> done;
  // Set only on an Accept response; it stays empty for every other ending.
  std::optional<std::string> result;
};

namespace {

// Object-data key under which each row keeps its own copy of its device key.
const char* kKey = "shell-bluetooth-key";

// Holds every chooser not yet destroyed. Whether it is empty decides which GDK event handler is
// installed.
std::vector<Chooser*>& open_choosers() {
  static std::vector<Chooser*> list;
  return list;
}

// The plain dispatch, restored when the last chooser closes.
void to_gtk(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

// GTK drops a close request for a window while a modal dialog of its group holds the
// grab, so closing the page's window would be ignored while its chooser is open. Such a
// request closes the chooser first (cancelled); the window's own close then goes ahead.
void on_event(GdkEvent* event, gpointer) {
  if (event->type == GDK_DELETE) {
    // Copied because destroying a dialog runs on_destroy, which erases from the list being walked.
    const auto choosers = open_choosers();
    for (Chooser* c : choosers) {
      // Matches by the parent's GdkWindow, so only choosers of the window being closed are
      // cancelled. A chooser whose parent is gone (null) is skipped.
      if (c->parent && gtk_widget_get_window(c->parent) == event->any.window) gtk_widget_destroy(c->dialog);
    }
  }
  gtk_main_do_event(event);
}

// A null row, meaning nothing is selected, gives none. A row gives a copy of its stored key.
std::optional<std::string> key_of(GtkListBoxRow* row) {
  if (!row) return std::nullopt;
  return static_cast<const char*>(g_object_get_data(G_OBJECT(row), kKey));
}

void on_selected(GtkListBox*, GtkListBoxRow* row, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  // Connect is enabled only while a row is selected.
  gtk_dialog_set_response_sensitive(GTK_DIALOG(c->dialog), GTK_RESPONSE_ACCEPT, row != nullptr);
}

// Because a single click only selects, this runs on a double click or Enter. It answers as if
// Connect were pressed on that row.
void on_activated(GtkListBox*, GtkListBoxRow* row, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  gtk_list_box_select_row(GTK_LIST_BOX(c->list), row);
  gtk_dialog_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_ACCEPT);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  // Every response destroys the dialog, but only Accept records the selected key.
  if (response == GTK_RESPONSE_ACCEPT) c->result = key_of(gtk_list_box_get_selected_row(GTK_LIST_BOX(c->list)));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The one place that ends a chooser, whatever destroyed the dialog.
void on_destroy(GtkWidget*, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  // done and result are moved out before delete, and done runs last. It may therefore open a new
  // chooser without meeting this freed one.
  auto done = std::move(c->done);
  auto result = std::move(c->result);
  std::erase(open_choosers(), c);
  if (open_choosers().empty()) gdk_event_handler_set(to_gtk, nullptr, nullptr);
  // The weak pointer is removed only while the parent still lives; if the parent was finalized,
  // GObject has already cleared it.
  if (c->parent) g_object_remove_weak_pointer(G_OBJECT(c->parent), reinterpret_cast<gpointer*>(&c->parent));
  delete c;
  done(std::move(result));
}

}  // namespace

Chooser* open_chooser(GtkWindow* parent, std::function<void(std::optional<std::string>)> done) {
  auto* c = new Chooser{};
  c->done = std::move(done);
  if (parent) {
    c->parent = GTK_WIDGET(parent);
    g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&c->parent));
  }
  // Only the first open chooser installs the handler; later ones share it.
  if (open_choosers().empty()) gdk_event_handler_set(on_event, nullptr, nullptr);
  open_choosers().push_back(c);
  c->dialog = gtk_dialog_new_with_buttons(kChooserTitle, parent,
                                          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          "_Cancel", GTK_RESPONSE_CANCEL, "Connect", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_default_size(GTK_WINDOW(c->dialog), 380, 280);
  gtk_dialog_set_default_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(c->dialog), GTK_RESPONSE_ACCEPT, FALSE);

  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(c->dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* heading = gtk_label_new("Select a device to connect to:");
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);

  c->list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(c->list), GTK_SELECTION_BROWSE);
  // With this, a single click only selects, which leaves activation to a double click or Enter.
  gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(c->list), FALSE);
  GtkWidget* placeholder = gtk_label_new("Searching for devices\u2026");
  gtk_widget_show(placeholder);
  gtk_list_box_set_placeholder(GTK_LIST_BOX(c->list), placeholder);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scroll), c->list);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);

  g_signal_connect(c->list, "row-selected", G_CALLBACK(on_selected), c);
  g_signal_connect(c->list, "row-activated", G_CALLBACK(on_activated), c);
  g_signal_connect(c->dialog, "response", G_CALLBACK(on_response), c);
  g_signal_connect(c->dialog, "destroy", G_CALLBACK(on_destroy), c);
  gtk_widget_show_all(c->dialog);
  gtk_widget_grab_focus(c->list);
  gtk_window_present(GTK_WINDOW(c->dialog));
  return c;
}

void chooser_put(Chooser* c, const std::string& key, const std::string& label) {
  // For a known key only the label text changes; the row keeps its place and selection.
  if (auto it = c->rows.find(key); it != c->rows.end()) {
    gtk_label_set_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(it->second))), label.c_str());
    return;
  }
  GtkWidget* text = gtk_label_new(label.c_str());
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_widget_set_margin_start(text, 8);
  gtk_widget_set_margin_end(text, 8);
  gtk_widget_set_margin_top(text, 6);
  gtk_widget_set_margin_bottom(text, 6);
  GtkWidget* row = gtk_list_box_row_new();
  gtk_container_add(GTK_CONTAINER(row), text);
  // The row owns this copy of the key, which is freed along with the row.
  g_object_set_data_full(G_OBJECT(row), kKey, g_strdup(key.c_str()), g_free);
  gtk_widget_show_all(row);
  gtk_container_add(GTK_CONTAINER(c->list), row);
  c->rows[key] = row;
  // The first device found becomes the choice, so that Enter connects at once.
  if (!gtk_list_box_get_selected_row(GTK_LIST_BOX(c->list))) {
    gtk_list_box_select_row(GTK_LIST_BOX(c->list), GTK_LIST_BOX_ROW(row));
    gtk_widget_grab_focus(row);
  }
}

void chooser_remove(Chooser* c, const std::string& key) {
  auto it = c->rows.find(key);
  // An unknown key is ignored.
  if (it == c->rows.end()) return;
  gtk_widget_destroy(it->second);
  c->rows.erase(it);
}

// Ends through on_destroy with none, since a result is recorded only just before a response
// destroys the dialog.
void close_chooser(Chooser* c) { gtk_widget_destroy(c->dialog); }

}  // namespace shell::bluetooth
