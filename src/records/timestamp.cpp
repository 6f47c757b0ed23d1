/*
 * Turns a clock reading into RFC 3339 text by splitting it into a UTC date, a time of day and a
 * fraction.
 */
#include "records/timestamp.h"

#include <fmt/format.h>

namespace kelmo::records {

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  // Rounds down, not toward zero, so a time before 1970 still gets a non-negative time of day: one
  // nanosecond before the epoch is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(sys_time<nanoseconds>(since_epoch));
  const year_month_day date(day);
  const auto in_day = sys_time<nanoseconds>(since_epoch) - day;
  const hh_mm_ss<nanoseconds> time(in_day);
  const auto nanos = time.subseconds().count();

  std::string fraction;
  // The coarsest unit is tried first: 250,000,000 is also divisible by 1,000 and would come out as
  // ".250000" if the tests were swapped.
  if (nanos != 0 && nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos != 0 && nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     fraction);
}

std::string now_rfc3339_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace kelmo::records
