/*
 * Filters, formats and hands out log records. Logger::write checks the filter and copies the list
 * of outputs under the mutex, then formats one line and writes it to the outputs with the mutex
 * released, so a slow output does not hold up other users of the logger. Records are dropped until
 * install has run, and again after reset.
 */
#include "log/log.h"

#include "support/utf8.h"

namespace kelmo::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

// An exact match wins at once; otherwise the longest cap that ends at a "::" in the target does.
// With the default caps "libcurl::util::x" takes the level of "libcurl::util", while "libcurlx"
// falls back to the global one.
Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& cap : caps) {
    if (cap.first == target) return cap.second;
    // At least two bytes must follow the cap's name, enough to hold the "::" compared next.
    if (target.size() > cap.first.size() + 1 && target.starts_with(cap.first) &&
        target.substr(cap.first.size(), 2) == "::" &&
        (best == nullptr || cap.first.size() > best->first.size())) {
      best = &cap;
    }
  }
  return best ? best->second : global;
}

Filter default_filter() {
  // TLS, HTTP, its utility layer, HTTP/2, and the window-system layer, as our libraries name
  // themselves when their messages are routed into this facility.
  return Filter{Level::Debug,
                {{"openssl", Level::Info},
                 {"libcurl", Level::Info},
                 {"libcurl::util", Level::Info},
                 {"nghttp2", Level::Info},
                 {"gdk", Level::Info}}};
}

namespace {

// Writes the highest digit first: code 0x1b with kind 'x' and two digits shifts by 4, then by 0,
// and gives \x1b.
void append_escape(std::string& out, char kind, unsigned code, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(code >> shift) & 0xF]);
}

// `text` is valid UTF-8: a 0xC2 or 0xE2 byte always leads a character, so the sequences below
// are the characters they encode wherever they stand.
std::string escape_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const auto next = [&](std::size_t ahead) {
      // Past the end this gives 0, which lies in none of the ranges tested below, so a lead byte
      // at the end is never read beyond.
      return i + ahead < text.size() ? static_cast<unsigned char>(text[i + ahead]) : 0u;
    };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      append_escape(out, 'x', byte, 2);
    } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      append_escape(out, 'u', next(1), 4);  // C1 control U+0080..U+009F
      i += 1;
    } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      append_escape(out, 'u', 0x2000 + (next(2) - 0x80), 4);  // U+2028, U+2029
      // Skips the two bytes after the lead; the loop's own step then moves to the next character.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  if (is_valid_utf8(text)) return escape_valid(text);
  // Invalid text is made valid first, because escape_valid relies on lead bytes standing only at
  // the start of a character.
  return escape_valid(utf8_lossy(text));
}

std::string format_record(std::chrono::system_clock::time_point when, std::string_view target,
                          Level level, std::string_view message) {
  // The calendar by arithmetic: gmtime_r would read the system's time zone file on first use,
  // for a time that needs none.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date(day);
  // The time since midnight UTC, with the fraction of a second dropped.
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(when - day));
  return fmt::format(
      "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
      time.minutes().count(), time.seconds().count(), target, level_name(level), message);
}

Logger& Logger::instance() {
  static Logger* logger = new Logger();  // never destroyed: detached threads log until exit
  return *logger;
}

void Logger::install(Filter filter, std::vector<std::unique_ptr<Output>> outputs) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
  outputs_.clear();
  for (auto& o : outputs) outputs_.push_back(std::move(o));
  installed_ = true;
}

// The filter stays as it was, but enabled and write refuse everything while installed_ is false.
void Logger::reset() {
  std::lock_guard lock(mutex_);
  outputs_.clear();
  installed_ = false;
}

bool Logger::enabled(std::string_view target, Level level) const {
  std::lock_guard lock(mutex_);
  return installed_ && filter_.allows(target, level);
}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::source_location) {
  std::vector<std::shared_ptr<Output>> outputs;
  {
    std::lock_guard lock(mutex_);
    if (!installed_ || !filter_.allows(target, level)) return;
    // The copied shared pointers keep the outputs alive if install or reset clears the list during
    // the writes.
    outputs = outputs_;
  }
  const std::string line = format_record(std::chrono::system_clock::now(), target, level, message);
  for (const auto& output : outputs) output->write(line);
}

void Logger::flush(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Output>> outputs;
  {
    std::lock_guard lock(mutex_);
    outputs = outputs_;
  }
  // The outputs are flushed in turn against one shared deadline, so time spent on an earlier one
  // is gone for the later ones.
  for (const auto& output : outputs) (void)output->flush(deadline);
}

}  // namespace kelmo::log
