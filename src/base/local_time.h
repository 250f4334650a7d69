// The wall clock in the user's time zone.
#pragma once

#include <chrono>
#include <string>

namespace base {

// "YYYY-MM-DD HH:MM:SS" in local time on a 24-hour clock, every field zero-padded.
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace base
