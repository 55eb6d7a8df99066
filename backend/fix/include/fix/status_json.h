// JSON form of the status snapshot (GetDetailedStatus).
//
// A SessionInfo becomes one object with exactly the keys "id", "name",
// "status", "outSeqNum", "inSeqNum", "lastHeartbeat", "host", "port",
// "senderCompID", "targetCompID" and "tradingAccount"; the numbers are JSON
// numbers. A whole snapshot becomes one object keyed by session ID.
//
// "lastHeartbeat" is RFC 3339 in the local time zone with all nine fraction
// digits, e.g. "2026-03-04T15:04:05.123456789+01:00" ("Z" when the local
// offset is zero). The zero value ("never") renders as null.
//
// Pure functions; any thread may call them. The local offset comes from the
// process's time zone (TZ) at the time of the call.
#pragma once

#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "fix/export.h"
#include "fix/records.h"

namespace fix {

// RFC 3339 text of `t` as described above; empty for the zero value.
FIX_EXPORT std::string formatRFC3339Nano(TimePoint t);

// nlohmann-json conversion, found by argument-dependent lookup:
// nlohmann::json j = info;
FIX_EXPORT void to_json(nlohmann::json& j, const SessionInfo& info);

// Compact JSON text of one record / of a whole snapshot.
FIX_EXPORT std::string sessionInfoToJSON(const SessionInfo& info);
FIX_EXPORT std::string statusToJSON(const std::unordered_map<std::string, SessionInfo>& status);

}  // namespace fix
