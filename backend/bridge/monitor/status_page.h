// The bridge's status page: one self-contained HTML document (its styles and
// script inline; no font, image, style or script from anywhere else) that
// reads /api/overview of the server it came from every two seconds and
// shows the bridged sessions, the gateway's queues, the JetStream figures and
// two charts of the history the server keeps (the last ten minutes at most):
// the quote rate and the delivery latency (p50 and p99 of each second).
//
// The document marks what a test (or a script) may look for: each session is
// a table row with class "session" and the attributes data-session (its ID)
// and data-state (its state word); the state is a badge whose colour is the
// state's (LOGGED_IN #1a7f37, CONNECTING and CONNECTED #9a6700, DISCONNECTED
// and anything else #cf222e, all white text); <body> carries data-updates
// (overviews shown so far) and data-errors (script errors seen, each also
// written to the console).
#pragma once

#include <string_view>

namespace fixbridge {

std::string_view statusPageHTML();

}  // namespace fixbridge
