/*
 * Renders session snapshots as compact JSON text. Both string functions convert records through
 * to_json, which nlohmann finds by argument-dependent lookup and which formats the heartbeat with
 * formatRFC3339Nano. No state is kept here, but the time text depends on the process's time zone.
 */
#include "fix/status_json.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace fix {

std::string formatRFC3339Nano(TimePoint t) {
  if (isZero(t)) return {};
  const int64_t ns = unixNanos(t);
  // Floor division, so instants before 1970 keep a fraction in [0, 1e9).
  int64_t secs = ns / 1'000'000'000;
  // The remainder takes the sign of ns: for -1, secs is 0 and frac -1, which the branch below
  // turns into -1 and 999999999.
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm{};
  localtime_r(&tt, &tm);

  std::string zone;
  // Seconds east of UTC: 19800 becomes +05:30. The sign is split off so that the hour and minute
  // fields are never negative.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // RFC 3339 offsets carry hours and minutes; seconds of historic zones are cut.
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
}

void to_json(nlohmann::json& j, const SessionInfo& info) {
  j = nlohmann::json{
      {"id", info.ID},
      {"name", info.Name},
      {"status", info.Status},
      {"outSeqNum", info.OutSeqNum},
      {"inSeqNum", info.InSeqNum},
      {"lastHeartbeat", nullptr},
      {"host", info.Host},
      {"port", info.Port},
      {"senderCompID", info.SenderCompID},
      {"targetCompID", info.TargetCompID},
      {"tradingAccount", info.TradingAccount},
  };
  // The null above keeps the key present for a session without a heartbeat.
  if (!isZero(info.LastHeartbeat)) j["lastHeartbeat"] = formatRFC3339Nano(info.LastHeartbeat);
}

std::string sessionInfoToJSON(const SessionInfo& info) {
  // Replace invalid UTF-8 instead of throwing: names and hosts come from the
  // environment.
  return nlohmann::json(info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string statusToJSON(const std::unordered_map<std::string, SessionInfo>& status) {
  // Starting from an object makes an empty map render as {} rather than null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, info] : status) j[id] = info;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fix
