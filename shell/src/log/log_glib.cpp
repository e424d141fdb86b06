// GLib, GTK and WebKitGTK messages of the process, as log records.
#include "log_detail.hpp"

#include <glib.h>

#include <cerrno>
#include <string>

namespace shell::log::detail {
namespace {

// The always-fatal mask at the time the writer is installed (G_DEBUG=fatal-warnings and
// friends). GLib applies it to structured messages only in its own default writer.
GLogLevelFlags always_fatal = G_LOG_LEVEL_ERROR;

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

GLogWriterOutput write_to_log(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string domain;
  bool has_domain = false;
  std::string_view message;
  bool old_api = false;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      domain = field_text(fields[i]);
      has_domain = true;
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    } else if (key == "GLIB_OLD_LOG_API") {
      old_api = true;
    }
  }

  // Debug and info stay hidden unless G_MESSAGES_DEBUG names the domain, as GLib has it.
  if (g_log_writer_default_would_drop(flags, has_domain ? domain.c_str() : nullptr)) return G_LOG_WRITER_HANDLED;

  // A message without a domain comes from the program itself.
  record(level_of(flags), has_domain ? std::string_view(domain) : std::string_view(program_invocation_short_name),
         message);

  // g_log() and g_error() end the process on their own after the writer returns;
  // structured messages made fatal by the mask or their flag are left to the writer,
  // which ends it the way GLib's own does.
  if (!old_api && (flags & (always_fatal | G_LOG_FLAG_FATAL)) != 0) {
    if (flags & G_LOG_FLAG_RECURSION) g_abort();
    G_BREAKPOINT();
    g_abort();
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_messages() {
  // GLib offers no getter before 2.86: read the mask by setting it back unchanged.
  always_fatal = g_log_set_always_fatal(G_LOG_LEVEL_ERROR);
  g_log_set_always_fatal(always_fatal);
  g_log_set_writer_func(write_to_log, nullptr, nullptr);
}

}  // namespace shell::log::detail
