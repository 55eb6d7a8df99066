// The UTC timestamps of FIX fields: SendingTime (52) as the gateway writes
// it, and TransactTime (60) as it reads it. Pure calendar arithmetic: no time
// zone, locale or system call.
//
// Every function here is pure and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fix/records.h"

namespace fix {

// SendingTime form: UTC "YYYYMMDD-HH:MM:SS.sss", always 21 characters,
// sub-millisecond digits cut off (not rounded). Pure calendar arithmetic: no
// time zone, locale or strftime. Before the epoch the time is cut towards the
// past (the digits are those of the instant). append* adds to `out`.
std::string formatSendingTime(TimePoint t);
void appendSendingTime(std::string& out, TimePoint t);

// TransactTime (60): "YYYYMMDD-HH:MM:SS.sss" with exactly three fraction
// digits, else "YYYYMMDD-HH:MM:SS" optionally followed by "." and one or more
// digits (any count; the first nine give nanoseconds, later ones are cut);
// read as UTC. nullopt when neither form fits. Every numeric field has exactly
// its width in digits; month 1-12, day valid for the month (leap years
// included), hour 0-23, minute 0-59, second 0-59 (no leap second
// 60); "." is the only fraction separator; nothing may follow. A time
// outside the range of the nanosecond system clock (about 1678 to 2261) is
// nullopt.
std::optional<TimePoint> parseTransactTime(std::string_view s);

}  // namespace fix
