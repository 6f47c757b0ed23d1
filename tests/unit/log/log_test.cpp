/*
 * Checks how a log record is laid out, how control characters in outside text are escaped, and
 * which records a filter lets through. Most tests call the formatting, escaping and filter
 * functions directly; the last sends records through KELMO_LOG into two captured outputs, with an
 * argument that counts how often it is formatted.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <tuple>

#include "support/log_capture.h"

namespace kelmo::log {
namespace {

TEST(LogRecord, LayoutIsDateTimeTargetLevelMessageInUtc) {
  // 2025-03-07 09:04:05 UTC
  const auto when = std::chrono::system_clock::from_time_t(1741338245);
  EXPECT_EQ(
      format_record(when, "kelmo_desktop_lib::db", Level::Info, "db: applied schema migration v1"),
      "[2025-03-07][09:04:05][kelmo_desktop_lib::db][INFO] db: applied schema migration v1\n");
  EXPECT_EQ(format_record(when, "x", Level::Warn, "m"), "[2025-03-07][09:04:05][x][WARN] m\n");
  // Ends of days, months and years, a leap day, and a time with a fraction of a second.
  for (const auto& [seconds, milliseconds, shown] :
       {std::tuple<std::time_t, int, const char*>{951868799, 999, "[2000-02-29][23:59:59]"},
        {951868800, 0, "[2000-03-01][00:00:00]"},
        {946684799, 500, "[1999-12-31][23:59:59]"},
        {0, 0, "[1970-01-01][00:00:00]"},
        {4102444800, 1, "[2100-01-01][00:00:00]"}}) {
    // The fraction is cut off, not rounded: 951868799 s plus 999 ms still shows 23:59:59 on the
    // leap day.
    const auto at =
        std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(milliseconds);
    EXPECT_EQ(format_record(at, "x", Level::Info, "m"), std::string(shown) + "[x][INFO] m\n");
  }
}

// Outside text must not split a record for any reader: not one that splits on "\n" alone,
// nor one that splits on every Unicode line break (NEL, U+2028, U+2029), nor a lenient decoder
// that reads an overlong form as the control it spells.
TEST(LogRecord, ControlCharactersOfOutsideTextAreEscaped) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\x80b" would
  // be one escape, not a byte and a letter. NUL needs the length given, or the string would be
  // empty. Malformed bytes become U+FFFD: an overlong form gives one for each byte, while E2 80, a
  // valid start cut short, gives a single one.
  struct Case {
    const char* what;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain text", "http://a.example/x", "http://a.example/x"},
      {"C0 controls and DEL", "a\nb\rc\td\x1b[2Je\x7f", "a\\nb\\rc\\td\\x1b[2Je\\x7f"},
      {"NUL", std::string("\0", 1), "\\x00"},
      {"C1 controls",
       "a\xc2\x80"
       "b\xc2\x85"
       "c\xc2\x9f",
       "a\\u0080b\\u0085c\\u009f"},
      {"C1 with a hex letter", "\xc2\x9b[2J", "\\u009b[2J"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"their neighbours pass", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\xa6",
       "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\xa6"},
      {"other characters pass", "caf\xc3\xa9 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xf0\x9f\x99\x82"},
      {"a stray NEL byte",
       "a\x85"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"overlong line feed",
       "a\xc0\x8a"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"overlong NEL", "\xe0\x82\x85", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a separator cut short", "a\xe2\x80", "a\xef\xbf\xbd"},
      {"a cut character before a control", "\xc3\n\xc2\x85", "\xef\xbf\xbd\\n\\u0085"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape_controls(c.text), c.escaped) << c.what;
}

TEST(LogFilter, CapsCoverTheirTargetAndTargetsBeneathIt) {
  // A cap reaches beneath its target only across "::". "X::deeper" merely begins with the text
  // "X::deep", so it gets Info from "X", and "Xsub" falls back to the default Debug. "X::deep::er"
  // lies under both caps and gets Warn from the nearer one.
  const Filter filter{Level::Debug, {{"X", Level::Info}, {"X::deep", Level::Warn}}};
  struct Case {
    const char* target;
    Level expected;
  } cases[] = {
      {"X", Level::Info},       {"X::sub", Level::Info},      {"Xsub", Level::Debug},
      {"X::deep", Level::Warn}, {"X::deep::er", Level::Warn}, {"X::deeper", Level::Info},
      {"Y", Level::Debug},      {"", Level::Debug},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.level_for(c.target), c.expected) << c.target;
}

TEST(LogFilter, ProgramDebugPassesTraceAndCappedLayersDebugDoNot) {
  const Filter filter = default_filter();
  EXPECT_TRUE(filter.allows("kelmo_desktop_lib", Level::Debug));
  EXPECT_FALSE(filter.allows("kelmo_desktop_lib", Level::Trace));
  for (const char* layer : {"openssl", "libcurl", "libcurl::util", "nghttp2", "gdk"}) {
    EXPECT_FALSE(filter.allows(layer, Level::Debug)) << layer;
    EXPECT_TRUE(filter.allows(layer, Level::Warn)) << layer;
  }
}

// Holds a pointer because the formatter receives a const object: the count goes to the test's own
// variable, even through a copy.
struct CountsFormatting {
  int* count;
};

}  // namespace
}  // namespace kelmo::log

// A specialization of fmt's template can't be declared inside kelmo::log, so the namespaces are
// closed here and reopened below. It must come before the first record that formats the type. The
// base class supplies the parsing of "{}".
template <>
struct fmt::formatter<kelmo::log::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const kelmo::log::CountsFormatting& c, format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace kelmo::log {
namespace {

TEST(Logger, WritesEveryPassingRecordToEveryOutputAndNeverFormatsFilteredOnes) {
  testing::LogCapture capture(2);
  int formatted = 0;
  KELMO_LOG(Level::Trace, "kelmo_desktop_lib", "{}", CountsFormatting{&formatted});
  KELMO_LOG(Level::Debug, "libcurl", "{}", CountsFormatting{&formatted});
  // Checked before any passing record is logged, so zero here can only mean that both filtered
  // records skipped formatting.
  EXPECT_EQ(formatted, 0);
  KELMO_LOG(Level::Debug, "kelmo_desktop_lib", "ipc: {}", CountsFormatting{&formatted});
  KELMO_LOG(Level::Warn, "libcurl", "careful");

  // One formatting serves both outputs; formatting per output would give 2.
  EXPECT_EQ(formatted, 1);
  const auto a = capture.lines(0);
  const auto b = capture.lines(1);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a, b);
  // Only the end is compared, since the record starts with the current date and time.
  EXPECT_TRUE(a[0].ends_with("[kelmo_desktop_lib][DEBUG] ipc: counted\n")) << a[0];
  EXPECT_TRUE(a[1].ends_with("[libcurl][WARN] careful\n")) << a[1];
}

}  // namespace
}  // namespace kelmo::log
