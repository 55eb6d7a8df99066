/*
 * Turns one MonitorSample into two operator answers: the Prometheus text and the health verdict.
 * Both read the sample and change nothing in it, so figures rendered from the same sample agree
 * with each other. They share the lookups countersOf, silenceOf and silent, which accept a session
 * the gateway has no record of and answer with an empty record, 0 or false. prometheusText sends
 * its output through one Writer, which needs each family's header before that family's samples.
 * healthOf sorts what it finds into problems and good news, and a single problem makes the verdict
 * unhealthy.
 */
#include "bridge/monitor/monitor_sample.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fix/gateway.h"

namespace fixbridge {
namespace {

// A label value as the exposition format writes it: backslash, double quote
// and line feed escaped.
std::string labelValue(std::string_view v) {
  // One pass over the input, so a backslash added as an escape is not escaped again. The text a"b
  // (3 characters) becomes a\"b (4 characters). The reserved size is the least that is needed; the
  // string grows when something is escaped.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The zero time is caught first, so that "never" comes out as exactly 0. Otherwise nanoseconds
// become seconds: 1500000000 gives 1.5. A present-day count of nanoseconds exceeds what a double
// holds exactly, but the rounding is far below the three decimals printed later.
double unixSeconds(fix::TimePoint t) { return fix::isZero(t) ? 0.0 : static_cast<double>(fix::unixNanos(t)) / 1e9; }

// Writes metric families: the HELP and TYPE lines once, then its samples.
class Writer {
 public:
  // Call it once for a name, directly before the samples of that name: the format wants the lines
  // of a family together. The help text is written as it stands, so it must hold no line feed or
  // backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // `labels` is the text between the braces, already escaped; empty: none.
  template <typename Number>
  void sample(std::string_view name, std::string_view labels, Number value) {
    // Without labels the braces are left out too, which gives "name value".
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      // Doubled braces are literal ones in a fmt pattern, so three in a row are a literal brace
      // next to a placeholder. Name q, labels queue="a" and value 3 give q{queue="a"} 3.
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  // Moves the text out rather than copying it, so this must be the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Gives the bare pair without braces, so that callers can append a comma and a second label such
// as state, type or cause.
std::string sessionLabel(const std::string& id) { return fmt::format("session=\"{}\"", labelValue(id)); }

}  // namespace

// A linear search in which the first record with the ID wins. The reference points into this
// sample's counters or at the shared empty record, so it must not be kept beyond the sample's life
// or a change of its session list.
const fix::SessionCounters& MonitorSample::countersOf(const std::string& id) const {
  // Static because a reference to it is returned: a local record would be gone by the time the
  // caller reads it.
  static const fix::SessionCounters kNone;
  for (const fix::SessionCounters& c : counters.Sessions) {
    if (c.SessionID == id) return c;
  }
  return kNone;
}

// The word "unknown" differs from LOGGED_IN, so healthOf counts a session without status as a
// problem and silent is false for it.
std::string MonitorSample::statusOf(const std::string& id) const {
  const auto it = status.find(id);
  return it == status.end() ? "unknown" : it->second.Status;
}

// Measured against the sample's own time and not the clock, so repeated calls on one sample agree.
// The result 0 has two meanings: nothing was ever received, or something arrived just now.
double MonitorSample::silenceOf(const std::string& id) const {
  const fix::TimePoint last = countersOf(id).LastReceived;
  if (fix::isZero(last)) return 0;
  // A last arrival later than the sample's time would give a negative span; it is raised to 0.
  return std::max(0.0, std::chrono::duration<double>(at - last).count());
}

// Both conditions must hold, and the comparison is strict. With the default 30 s interval and 6 s
// margin the limit is 36 s: a silence of 36.0 s is not yet silent, 36.5 s is. A logged-in session
// with no arrival on record has a silence of 0 and so does not count as silent under these
// defaults.
bool MonitorSample::silent(const std::string& id) const {
  return statusOf(id) == fix::kStatusLoggedIn &&
         silenceOf(id) > std::chrono::duration<double>(heartbeatInterval + silenceMargin).count();
}

// Builds the whole exposition in one string, family after family. The local lambdas below each
// cover one label shape (session, session and kind, queue, none), which keeps a header and its
// samples together. Families with other labels are written out by hand.
std::string prometheusText(const MonitorSample& s) {
  Writer w;
  // The order here is the order of the state samples. A state word missing from this list would
  // show as 0 in all four samples of its session.
  static constexpr std::array<std::string_view, 4> kStates = {fix::kStatusDisconnected, fix::kStatusConnecting,
                                                              fix::kStatusConnected, fix::kStatusLoggedIn};

  // ---- Sessions
  auto perSession = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    // The header is written even when there are no sessions; the family then has no samples. The
    // value argument is a callable that gets the session ID and returns a number or an already
    // formatted text.
    w.family(name, type, help);
    for (const std::string& id : s.sessions) w.sample(name, sessionLabel(id), value(id));
  };
  // Returns a copy, and a default record for a session without status, so that each configured
  // session keeps its samples whether or not the gateway reports it.
  auto infoOf = [&](const std::string& id) -> fix::SessionInfo {
    const auto it = s.status.find(id);
    return it == s.status.end() ? fix::SessionInfo{} : it->second;
  };

  w.family("fixgw_session_state", "gauge", "Session state: 1 for the state the session is in, 0 for the others.");
  for (const std::string& id : s.sessions) {
    const std::string status = infoOf(id).Status;
    // Writes all four states each time, not just the current one, so that the state a session has
    // left drops to 0 instead of keeping its last 1. A LOGGED_IN session gives 0, 0, 0, 1 in the
    // order of kStates.
    for (std::string_view state : kStates) {
      w.sample("fixgw_session_state", fmt::format("{},state=\"{}\"", sessionLabel(id), state), status == state ? 1 : 0);
    }
  }
  perSession("fixgw_session_out_seq_num", "gauge", "The last outbound MsgSeqNum.",
             [&](const std::string& id) { return infoOf(id).OutSeqNum; });
  perSession("fixgw_session_in_seq_num", "gauge", "The last inbound MsgSeqNum accepted.",
             [&](const std::string& id) { return infoOf(id).InSeqNum; });
  perSession("fixgw_session_last_heartbeat_timestamp_seconds", "gauge",
             "When the session last logged on or exchanged a Heartbeat (Unix time; 0: never).",
             [&](const std::string& id) { return fmt::format("{:.3f}", unixSeconds(infoOf(id).LastHeartbeat)); });
  perSession("fixgw_session_last_received_timestamp_seconds", "gauge",
             "When bytes were last read from the counterparty (Unix time; 0: never).",
             [&](const std::string& id) { return fmt::format("{:.3f}", unixSeconds(s.countersOf(id).LastReceived)); });

  perSession("fixgw_session_heartbeat_interval_seconds", "gauge", "The heartbeat interval (HeartBtInt).",
             [&](const std::string&) {
               // The interval is the same for each session; it is repeated under the session label
               // so that it can be set against that session's silence. 30000 ms is written as
               // 30.000.
               return fmt::format("{:.3f}", std::chrono::duration<double>(s.heartbeatInterval).count());
             });
  perSession("fixgw_session_silence_seconds", "gauge",
             "Seconds since bytes last arrived from the counterparty (0: never).",
             [&](const std::string& id) { return fmt::format("{:.3f}", s.silenceOf(id)); });
  perSession("fixgw_session_silent", "gauge",
             "1 while the session is logged in and nothing has arrived for the heartbeat interval plus a margin.",
             [&](const std::string& id) { return s.silent(id) ? 1 : 0; });

  // One body for both directions: the flag selects the received or the sent count, while the
  // labels stay the same.
  auto byKind = [&](std::string_view name, std::string_view help, bool received) {
    w.family(name, "counter", help);
    for (const std::string& id : s.sessions) {
      const fix::SessionCounters& c = s.countersOf(id);
      // Walks the kinds by number, which relies on the enumerators running from 0 to kMessageKinds
      // - 1 without holes. Kinds with a count of 0 are written too, so a series exists before its
      // first message.
      for (size_t k = 0; k < fix::kMessageKinds; ++k) {
        const auto kind = static_cast<fix::MessageKind>(k);
        w.sample(name, fmt::format("{},type=\"{}\"", sessionLabel(id), fix::messageKindName(kind)),
                 received ? c.received(kind) : c.sent(kind));
      }
    }
  };
  byKind("fixgw_messages_received_total", "Inbound FIX messages, by kind.", true);
  byKind("fixgw_messages_sent_total", "FIX messages written to the counterparty, by kind.", false);

  // Takes a pointer to member, so a plain per-session counter needs just its name, help and field.
  // The field must be a uint64_t of SessionCounters; counts split by kind or cause need their own
  // loop.
  auto count = [&](std::string_view name, std::string_view help, uint64_t fix::SessionCounters::* field) {
    perSession(name, "counter", help, [&](const std::string& id) { return s.countersOf(id).*field; });
  };
  count("fixgw_sequence_gaps_total", "Inbound sequence numbers above the expected one.",
        &fix::SessionCounters::GapsDetected);
  count("fixgw_resend_requests_answered_total", "ResendRequests of the counterparty answered.",
        &fix::SessionCounters::ResendRequestsAnswered);
  count("fixgw_messages_resent_total", "Stored messages sent again in answer to ResendRequests.",
        &fix::SessionCounters::MessagesResent);
  count("fixgw_messages_gap_filled_total", "Sequence numbers covered by a gap fill in answer to ResendRequests.",
        &fix::SessionCounters::MessagesGapFilled);
  count("fixgw_logons_total", "Successful Logons.", &fix::SessionCounters::Logons);

  // Written by hand because of the second label, cause. As with the message kinds, the loop turns
  // indexes into enumerators and writes causes that have not occurred as 0.
  w.family("fixgw_disconnects_total", "counter", "Connections ended or attempts failed, by cause.");
  for (const std::string& id : s.sessions) {
    const fix::SessionCounters& c = s.countersOf(id);
    for (size_t k = 0; k < fix::kDisconnectCauses; ++k) {
      const auto cause = static_cast<fix::DisconnectCause>(k);
      w.sample("fixgw_disconnects_total",
               fmt::format("{},cause=\"{}\"", sessionLabel(id), fix::disconnectCauseName(cause)), c.disconnects(cause));
    }
  }
  count("fixgw_reconnect_attempts_total", "Connection attempts started by the reconnect supervision.",
        &fix::SessionCounters::ReconnectAttempts);
  count("fixgw_sequence_resets_giving_up_total",
        "Resets of the inbound numbers (ours, or the counterparty's at Logon or by SequenceReset) that gave up numbers "
        "not received or records not yet acknowledged.",
        &fix::SessionCounters::ResetsGivingUp);
  count("fixgw_sequence_numbers_given_up_total",
        "Inbound numbers those resets gave up: records of them may be missing (the log line names them).",
        &fix::SessionCounters::NumbersGivenUp);

  // ---- Queues
  auto perQueue = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    // Goes over the queues the counters list, not over a configured list, so a queue that is
    // absent there has no samples at all. Names are escaped like session IDs.
    w.family(name, type, help);
    for (const fix::QueueCounters& q : s.counters.Queues) {
      w.sample(name, fmt::format("queue=\"{}\"", labelValue(q.Name)), value(q));
    }
  };
  perQueue("fixgw_queue_records", "gauge", "Records waiting in the gateway queue.",
           [](const fix::QueueCounters& q) { return q.Depth; });
  perQueue("fixgw_queue_capacity_records", "gauge", "The most records the gateway queue holds.",
           [](const fix::QueueCounters& q) { return q.Capacity; });
  perQueue("fixgw_queue_records_pushed_total", "counter", "Records appended to the gateway queue.",
           [](const fix::QueueCounters& q) { return q.Pushed; });
  perQueue("fixgw_queue_records_dropped_total", "counter",
           "Records the gateway queue did not keep (full, or the gateway stopping).",
           [](const fix::QueueCounters& q) { return q.Dropped; });

  // ---- The bridge
  const BridgeFigures& b = s.bridge;
  // For families with a single sample: the empty label text makes the Writer leave out the braces.
  // The bridge figures below are written without looking at haveBridge, so these families are
  // present while the bridge still waits at start.
  auto one = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    w.family(name, type, help);
    w.sample(name, "", value);
  };
  // Turned into 1 or 0 because fmt prints a bool as true or false, which is not a sample value in
  // this format.
  one("fixgw_bridge_nats_connected", "gauge", "1 while the connection to NATS is up.", b.natsConnected ? 1 : 0);
  one("fixgw_bridge_records_taken_total", "counter", "Gateway records taken by the bridge.", b.records);
  one("fixgw_bridge_messages_published_total", "counter", "Messages handed to the JetStream publisher.",
      b.publisher.published);
  one("fixgw_bridge_messages_acknowledged_total", "counter", "Messages the stream acknowledged (stored).",
      b.publisher.acknowledged);
  one("fixgw_bridge_messages_pending", "gauge", "Messages published and not yet acknowledged.", b.pending);
  // Exported beside the pending count so that the two can be compared, for example as a share of
  // the limit in use.
  one("fixgw_bridge_messages_pending_max", "gauge",
      "The most messages that may be published and not yet acknowledged (FIX_BRIDGE_MAX_PENDING).", s.maxPending);
  one("fixgw_bridge_messages_resent_total", "counter", "Sends of a message after its first.", b.publisher.resent);
  one("fixgw_bridge_messages_refused_total", "counter",
      "Answers of the stream refusing a message (not counting messages that only followed a refused one).",
      b.publisher.refusals);
  one("fixgw_bridge_messages_dropped_total", "counter",
      "Messages never stored: quotes, rejects and status snapshots the stream refused, and messages too large "
      "for the NATS server.",
      b.publisher.dropped);
  one("fixgw_bridge_acknowledgements_duplicate_total", "counter",
      "Acknowledgements saying the stream held the message already.", b.publisher.duplicates);
  one("fixgw_bridge_recoveries_total", "counter", "Recoveries of the publisher (resends after trouble).",
      b.publisher.recoveries);
  one("fixgw_bridge_durable_records_pending", "gauge",
      "Durable records (execution reports, order statuses, trades, positions) published and not yet stored.",
      b.pendingDurable);
  one("fixgw_bridge_durable_records_acknowledged_total", "counter",
      "Durable records acknowledged to the gateway once the stream held them.", b.acknowledged);
  one("fixgw_bridge_durable_records_stored_at_start", "gauge",
      "Durable records the stream held at start above the gateway's committed numbers (stored before a restart, "
      "not acknowledged then).",
      b.storedAtStart);
  one("fixgw_bridge_durable_records_already_stored_total", "counter",
      "Durable records sent again by the LP that the stream held at start: acknowledged, not published again.",
      b.alreadyStored);
  one("fixgw_bridge_durable_records_already_committed_total", "counter",
      "Durable records of a number the gateway had committed already (copies of records stored before): "
      "acknowledged, not published again.",
      b.alreadyCommitted);
  // The same duration that makes healthOf report a refusal, so a value above 0 here goes with an
  // unhealthy verdict. A refusal shorter than half a millisecond may still round to 0.000.
  one("fixgw_bridge_refusal_blocked_seconds", "gauge",
      "How long the stream has refused the first pending message, a durable record, which holds up every message "
      "behind it (0: none refused).",
      fmt::format("{:.3f}", std::chrono::duration<double>(b.blockedFor).count()));
  one("fixgw_bridge_resent_records_skipped_total", "counter",
      "Quotes and rejects the LP sent again (PossDupFlag), not published: quotes stay at most once.", b.resentSkipped);

  // The family carries the base name, while its samples carry that name with _bucket, _sum or
  // _count added, as the format lays down for histograms.
  constexpr std::string_view kLatency = "fixgw_bridge_delivery_latency_seconds";
  w.family(kLatency, "histogram",
           "Time from a record's arrival to the stream's acknowledgement of its message: durable records, or quotes "
           "and their rejects.");
  const std::string bucket = fmt::format("{}_bucket", kLatency);
  // Both histograms belong to one family and differ in the records label, so they are written in
  // one loop after one header. The pairs hold pointers into the sample, which avoids copying the
  // snapshots.
  for (const auto& [records, h] : {std::pair<std::string_view, const HistogramSnapshot*>{"durable", &s.durableLatency},
                                   std::pair<std::string_view, const HistogramSnapshot*>{"quotes", &s.latency}}) {
    // The le buckets of this format are cumulative: each counts the observations up to its bound,
    // those of the lower buckets included. That is why cumulative(i) is written and not the count
    // of one bucket alone.
    for (size_t i = 0; i < HistogramSnapshot::kBounds.size(); ++i) {
      w.sample(bucket, fmt::format("records=\"{}\",le=\"{}\"", records, HistogramSnapshot::kBounds[i]),
               h->cumulative(i));
    }
    // The +Inf bucket has to equal the _count sample; both are taken from the same field, so they
    // cannot differ.
    w.sample(bucket, fmt::format("records=\"{}\",le=\"+Inf\"", records), h->count);
    // Nine decimals keep the sum readable down to a nanosecond, where two or three would lose
    // short latencies.
    w.sample(fmt::format("{}_sum", kLatency), fmt::format("records=\"{}\"", records),
             fmt::format("{:.9f}", h->sumSeconds()));
    w.sample(fmt::format("{}_count", kLatency), fmt::format("records=\"{}\"", records), h->count);
  }

  // ---- The build and the process
  w.family("fixgw_build_info", "gauge", "The bridge's build: 1, with its version as a label.");
  // The value stays 1 and the version travels as a label, since a sample value can only be a
  // number. The version text is set by the build, so it is escaped like other labels.
  w.sample("fixgw_build_info", fmt::format("version=\"{}\"", labelValue(buildVersion())), 1);
  const ProcessFigures& p = s.process;
  // A process figure that could not be read is written as 0, not left out. For the descriptor
  // limit, 0 also stands for no limit.
  one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
      fmt::format("{:.2f}", p.startTimeSeconds));
  one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
      fmt::format("{:.2f}", p.cpuSeconds));
  one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
  one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
  one("process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  one("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  return w.take();
}

// Gathers the reasons in two lists and lets the list of problems alone decide. Sessions come first
// in their configured order, then NATS, then a refusal that holds up the stream, so one text can
// name several troubles at once.
Health healthOf(const MonitorSample& s) {
  std::string problems;
  std::string fine;
  // Puts the separator before each entry but the first: adding a and then b gives "a; b", with
  // nothing to trim at the end.
  auto add = [](std::string& to, std::string_view what) {
    if (!to.empty()) to += "; ";
    to += what;
  };
  for (const std::string& id : s.sessions) {
    const std::string status = s.statusOf(id);
    // Tested before the status, because a silent session is also LOGGED_IN and would otherwise
    // land among the good news. The seconds are rounded to whole numbers: 36.4 shows as 36.
    if (s.silent(id)) {
      add(problems, fmt::format("session {} is LOGGED_IN but silent: nothing received for {:.0f} s (heartbeat "
                                "interval {:.0f} s)",
                                id, s.silenceOf(id), std::chrono::duration<double>(s.heartbeatInterval).count()));
    } else {
      // Any state other than LOGGED_IN is a problem, including a session still connecting and one
      // with the status "unknown".
      add(status == fix::kStatusLoggedIn ? fine : problems, fmt::format("session {} is {}", id, status));
    }
  }
  // Asked first so that a bridge still starting is reported as such, and natsConnected is not
  // taken for an outage before there are bridge figures.
  if (!s.haveBridge) {
    add(problems, "the bridge has not started yet (it waits for NATS, then reads what the stream holds)");
  } else if (!s.bridge.natsConnected) {
    add(problems, "NATS is not reachable");
  } else {
    add(fine, "NATS is connected");
  }
  // Separate from the NATS branch above, so a lost connection and a standing refusal can both
  // appear in the text.
  if (s.haveBridge && s.bridge.blockedFor.count() > 0) {
    add(problems,
        fmt::format("the stream has refused {} for {:.1f} s; {} durable record(s) wait", s.bridge.blockedMsgID,
                    std::chrono::duration<double>(s.bridge.blockedFor).count(), s.bridge.pendingDurable));
  }
  // The good news is shown only when nothing is wrong, as in "ok: session A is LOGGED_IN; NATS is
  // connected". An unhealthy text leaves it out, so the reader sees the reasons alone. With no
  // sessions configured the bridge's state decides by itself.
  if (problems.empty()) return Health{true, "ok: " + fine};
  return Health{false, "unhealthy: " + problems};
}

}  // namespace fixbridge
