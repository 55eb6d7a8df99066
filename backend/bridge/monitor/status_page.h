// The bridge's status page: one self-contained HTML document (its styles and
// script inline; no font, image, style or script from anywhere else) that
// reads /api/overview of the server it came from every two seconds and
// shows the build, the uptime and the stream, the bridged sessions (each
// state with since when, silence marked, disconnect causes written out), the
// symbols (last quote and its age, the LP's last reject), the gateway's
// queues, the JetStream figures (the NATS connection and the stream's state
// apart) and two charts of the history the server keeps (the last ten
// minutes at most): the quote rate and the delivery latency (p50 and p99 of
// each second, quotes and durable records, on a logarithmic scale).
//
// Stale: when no answer has come for 5 s (a fetch is given up after 4 s),
// the page turns grey, its health pill says "stale", and a banner gives the
// time of the last good answer.
//
// The document marks what a test (or a script) may look for: each session is
// a table row with class "session" and the attributes data-session (its ID),
// data-state (its state word) and data-silent; the state is a badge whose
// colour is the state's (LOGGED_IN #1a7f37, CONNECTING and CONNECTED
// #9a6700, SILENT #bf3989, DISCONNECTED and anything else #cf222e, all white
// text); each symbol is a row with class "symbol" and data-symbol; the NATS
// and stream states are the elements #natsState and #streamState with
// data-state; <body> carries data-updates (overviews shown so far),
// data-errors (script errors seen, each also written to the console) and
// data-stale ("true" while stale).
#pragma once

#include <string_view>

namespace fixbridge {

std::string_view statusPageHTML();

}  // namespace fixbridge
