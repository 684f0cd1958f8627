// RFC 3339 date-times, the form of every time written to a state file.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tidelink::util {

// t in the local time zone with whole seconds (fractions dropped) and the zone offset:
// "2026-06-10T14:05:09+08:00", or a trailing "Z" when the offset is zero.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with every field in range (hours
// 0-23, seconds 0-59, days within their month, offsets below 24 hours); nothing otherwise.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view s);

}  // namespace tidelink::util
