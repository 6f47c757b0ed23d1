#include "log/log.h"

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

Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& cap : caps) {
    if (cap.first == target) return cap.second;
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

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string format_record(std::chrono::system_clock::time_point when, std::string_view target,
                          Level level, std::string_view message) {
  // The calendar by arithmetic: gmtime_r would read the system's time zone file on first use,
  // for a time that needs none.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(when - day));
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), target, level_name(level),
                     message);
}

void StreamOutput::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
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
    outputs = outputs_;
  }
  const std::string line = format_record(std::chrono::system_clock::now(), target, level, message);
  for (const auto& output : outputs) output->write(line);
}

}  // namespace kelmo::log
