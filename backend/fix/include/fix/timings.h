// Every time-out and period of the gateway, in one place.
//
// The defaults are the production values. Tests build a gateway with shorter
// values through GatewayOptions::timings (see gateway.h); nothing else changes
// them.
#pragma once

#include <chrono>

namespace fix {

struct Timings {
  using ms = std::chrono::milliseconds;
  ms connectTimeout{10'000};  // TCP connect: direct, to the proxy, proxy redial
  // Within the connect time-out (RFC 8305, "Happy Eyeballs"): once the name
  // servers have brought the addresses of one family (IPv6 or IPv4), the
  // other family is waited for this long at most; and an address that has
  // not connected after this long gets the next address dialled beside it.
  ms lookupFamilyGrace{50};
  ms connectAttemptDelay{250};
  ms tlsHandshakeTimeout{10'000};
  ms socks5Timeout{5'000};      // the whole SOCKS5 dialogue
  ms httpProxyTimeout{10'000};  // HTTP CONNECT write, and the response read
  ms logonReadTimeout{10'000};  // the Logon answer
  ms writeTimeout{5'000};       // every outbound message but the Logout
  ms logoutWriteTimeout{2'000};
  ms readDeadline{60'000};       // the reader task's read deadline
  ms heartbeatInterval{30'000};  // HeartBtInt; also announced in the Logon as 30
  // Supervision (off unless switched on, see Supervision in gateway.h): the
  // counterparty's silence that makes the gateway send a TestRequest is one
  // heartbeat interval plus this margin, a fifth of the interval; the
  // TestRequest then has one interval to be answered.
  ms livenessMargin{6'000};
  // A supplied SequenceStore (sequence_store.h): the least time between two
  // writes made because the inbound number moved. A reservation, a reset and
  // the write before a Logon never wait for it.
  ms storeSaveInterval{100};
};

}  // namespace fix
