// What the bridge's operator endpoints show, taken at one moment
// (MonitorSample), and the pure functions that render it: the Prometheus
// text exposition (format 0.0.4) for /metrics and the health verdict for
// /healthz.
//
// Metrics (every session label is one of the bridged sessions, in their
// configured order; `type` is a message kind and `cause` a disconnect cause
// as fix/counters.h names them; `queue` a gateway queue's name):
//   fixgw_session_state{session,state}            gauge, 1 for the session's state word, 0 for the three others
//   fixgw_session_out_seq_num{session}            gauge, the last MsgSeqNum sent
//   fixgw_session_in_seq_num{session}             gauge, the last MsgSeqNum accepted
//   fixgw_session_last_heartbeat_timestamp_seconds{session}  gauge, Unix time; 0: never
//   fixgw_session_last_received_timestamp_seconds{session}   gauge, Unix time; 0: never
//   fixgw_session_heartbeat_interval_seconds{session}  gauge, the heartbeat interval (HeartBtInt)
//   fixgw_session_silence_seconds{session}        gauge, seconds since bytes last arrived; 0: never
//   fixgw_session_silent{session}                 gauge, 1 while the session is LOGGED_IN and nothing has
//                                                 arrived for the heartbeat interval plus the silence margin
//   fixgw_messages_received_total{session,type}   counter
//   fixgw_messages_sent_total{session,type}       counter
//   fixgw_sequence_gaps_total{session}            counter
//   fixgw_resend_requests_answered_total{session} counter
//   fixgw_messages_resent_total{session}          counter
//   fixgw_messages_gap_filled_total{session}      counter
//   fixgw_logons_total{session}                   counter
//   fixgw_disconnects_total{session,cause}        counter
//   fixgw_reconnect_attempts_total{session}       counter
//   fixgw_sequence_resets_giving_up_total{session}  counter, resets of the inbound numbers that gave up numbers
//                                                 not received or records not yet acknowledged
//   fixgw_sequence_numbers_given_up_total{session}  counter, the numbers they gave up
//   fixgw_queue_records{queue}                    gauge, records held
//   fixgw_queue_capacity_records{queue}           gauge
//   fixgw_queue_records_pushed_total{queue}       counter
//   fixgw_queue_records_dropped_total{queue}      counter
//   fixgw_bridge_nats_connected                   gauge, 1 while the NATS connection is up
//   fixgw_bridge_records_taken_total              counter, gateway records taken by the bridge
//   fixgw_bridge_messages_published_total         counter, messages handed to the publisher
//   fixgw_bridge_messages_acknowledged_total      counter, stored by the stream
//   fixgw_bridge_messages_pending                 gauge, published, not yet acknowledged
//   fixgw_bridge_messages_pending_max             gauge, the most that may be pending (FIX_BRIDGE_MAX_PENDING)
//   fixgw_bridge_messages_resent_total            counter, sends after a message's first
//   fixgw_bridge_messages_refused_total           counter, refusal answers of the stream
//   fixgw_bridge_messages_dropped_total           counter, never stored: refused quotes, rejects and statuses, or
//                                                 too large for the NATS server
//   fixgw_bridge_acknowledgements_duplicate_total counter, acknowledgements saying "duplicate"
//   fixgw_bridge_recoveries_total                 counter
//   fixgw_bridge_durable_records_pending          gauge, durable records published, not yet stored
//   fixgw_bridge_durable_records_acknowledged_total  counter, durable records acknowledged to the gateway
//   fixgw_bridge_durable_records_stored_at_start  gauge, durable records the stream held at start above the
//                                                 committed numbers
//   fixgw_bridge_durable_records_already_stored_total  counter, of those, sent again by the LP and acknowledged
//                                                 without publishing
//   fixgw_bridge_durable_records_already_committed_total  counter, durable records of a number the gateway had
//                                                 committed already (copies): acknowledged without publishing
//   fixgw_bridge_refusal_blocked_seconds          gauge, how long a refused durable record has held up the line;
//                                                 0: none
//   fixgw_bridge_resent_records_skipped_total     counter, quotes and rejects sent again (PossDupFlag), not published
//   fixgw_bridge_delivery_latency_seconds{records}  histogram, a record's arrival to its acknowledgement;
//                                                 records="durable" (execution reports, order statuses,
//                                                 trades, positions) or "quotes" (quotes and their rejects)
//   fixgw_build_info{version}                     gauge, 1
//   process_start_time_seconds, process_cpu_seconds_total, process_resident_memory_bytes,
//   process_virtual_memory_bytes, process_open_fds, process_max_fds: the standard process metrics
//
// Pure functions; any thread may call them.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/monitor/process_figures.h"
#include "bridge/publish/latency_histogram.h"
#include "bridge/pump/bridge.h"
#include "fix/counters.h"
#include "fix/records.h"

namespace fixbridge {

struct MonitorSample {
  std::chrono::system_clock::time_point at{};
  std::vector<std::string> sessions;  // the bridged sessions, in configured order
  fix::GatewayCounters counters;
  std::unordered_map<std::string, fix::SessionInfo> status;
  bool haveBridge = false;  // false while the bridge waits for NATS at start
  BridgeFigures bridge;
  HistogramSnapshot latency;         // quotes and rejects
  HistogramSnapshot durableLatency;  // durable records
  std::vector<SymbolState> symbols;
  std::chrono::milliseconds heartbeatInterval{30'000};
  // Silent: logged in, and nothing received for the heartbeat interval plus
  // this margin (the gateway's liveness check sends its TestRequest then).
  std::chrono::milliseconds silenceMargin{6'000};
  size_t maxPending = 0;
  ProcessFigures process;

  // The counters of session `id`; an empty record when the gateway has none.
  const fix::SessionCounters& countersOf(const std::string& id) const;
  // The state word of session `id`, "unknown" when the gateway has none.
  std::string statusOf(const std::string& id) const;
  // Seconds from the last bytes of session `id` to `at`; 0 when none arrived.
  double silenceOf(const std::string& id) const;
  bool silent(const std::string& id) const;
};

std::string prometheusText(const MonitorSample& s);
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Health {
  bool ok = false;
  std::string text;  // "ok: ..." or "unhealthy: <reasons>", one line
};
// Healthy while every bridged session is LOGGED_IN and not silent, NATS is
// connected and no refused durable record holds up the stream.
Health healthOf(const MonitorSample& s);

}  // namespace fixbridge
