/*
 * Installs a GLib log writer that passes records on to the program's logger. write_record picks
 * the domain and the message out of a record's fields and asks GLib whether it would drop the
 * record. What remains is logged with a level taken from the flags and a target built from the
 * domain.
 */
#include "shell/gtk/glib_log.h"

#include <glib.h>

#include <string_view>

#include "log/log.h"
#include "support/ascii.h"

namespace kelmo::shell::gtk {

namespace {

log::Level level_of(GLogLevelFlags flags) {
  // The flags are a bit mask that may carry more than the level, so single bits are tested, the
  // severest first.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  // A negative length marks a nul-terminated string; otherwise the length counts the bytes and no
  // terminator is needed.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, field.length);
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer) {
  std::string domain;
  bool has_domain = false;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") {
      domain = field_text(fields[i]);
      has_domain = true;
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    }
  }
  // Debug and info chatter is only produced on request (G_MESSAGES_DEBUG), as these libraries
  // do by themselves; without that they would fill the size-capped log file.
  if (g_log_writer_default_would_drop(flags, has_domain ? domain.c_str() : nullptr)) {
    return G_LOG_WRITER_HANDLED;
  }
  const std::string target = glib_log_target(has_domain ? domain.c_str() : nullptr);
  KELMO_LOG(level_of(flags), target, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_log_target(const char* domain) {
  if (domain == nullptr || *domain == '\0') return "glib";
  std::string target;
  for (const char* p = domain; *p != '\0'; ++p) {
    if (*p == '-') {
      target += "::";
    } else {
      target.push_back(ascii::to_lower(*p));
    }
  }
  return target;
}

// GLib accepts a writer only once per process, so this must not be called twice.
void route_glib_log_messages() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace kelmo::shell::gtk
