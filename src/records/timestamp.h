// The time stamps of local creates and updates: RFC 3339 in UTC with the offset written
// "+00:00", and the fraction of a second left out when it is zero, else written with 3, 6 or
// 9 digits, the fewest that hold it exactly ("2024-05-01T12:00:00+00:00",
// "2024-05-01T12:00:00.250+00:00", "2024-05-01T12:00:00.000001+00:00").
#pragma once

#include <chrono>
#include <string>

namespace kelmo::records {

std::string rfc3339_utc(std::chrono::system_clock::time_point when);
// The current time in that form.
std::string now_rfc3339_utc();

}  // namespace kelmo::records
