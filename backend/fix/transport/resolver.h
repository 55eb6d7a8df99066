// Name lookup for the dials: host name to addresses, bounded by the dial's
// deadline and ended at once by a stop request.
//
// lookupHost() turns a host into the addresses to dial, in the order to try
// them:
//  * an IPv4 or IPv6 literal is its own address, without any lookup;
//  * a name is looked up with c-ares: first in the hosts file (/etc/hosts,
//    "localhost" included), then from the name servers of /etc/resolv.conf
//    (or those of ResolverOptions), asking for IPv6 (AAAA) and IPv4 (A)
//    addresses separately. Once one family has brought addresses, the other
//    gets a short grace (Timings::lookupFamilyGrace, RFC 8305's resolution
//    delay) and is dropped when it is later: a name server that never
//    answers AAAA costs that grace, not the connect time-out.
// The order (RFC 8305, section 4): the families alternate, beginning with
// IPv6 when this host has a route to the first IPv6 address (from the hosts
// file: c-ares's order), within a family the resolver's order.
// The lookup waits only until the caller's deadline, the same deadline that
// bounds the TCP connect after it, so a name server that never answers costs
// at most the connect time-out. A stop request (Disconnect, Shutdown) ends
// it at once: every wait of the lookup also watches the stop token.
//
// Errors, each "lookup HOST: <cause>" (dialTCP puts "dial tcp HOST:PORT: "
// in front):
//   "lookup HOST: no such host"            the name has no address
//   "lookup HOST: i/o timeout (no answer from the name server within the
//    connect time-out)"                    the deadline passed (time-out bit)
//   "lookup HOST: i/o timeout (no answer from the name server)"
//                                          every try of the resolver went
//                                          unanswered before the deadline
//                                          (time-out bit)
//   "lookup HOST: operation was canceled"  a stop request ended it
//   "lookup HOST: <c-ares's own text>"     anything else
//
// Thread safety: every call builds its own resolver channel and uses it on the
// calling thread only; calls from several threads run independently. No lock.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fix/error.h"
#include "fix/timings.h"
#include "fix/transport/stream.h"

namespace fix {

// Which name servers a lookup asks. Empty: the system's (/etc/resolv.conf).
// Tests point a gateway at name servers of their own on the loopback
// interface through GatewayOptions::resolver.
struct ResolverOptions {
  std::vector<std::string> servers;  // each "IPv4:port", e.g. "127.0.0.1:5353"
};

// One address to dial, with the port filled in.
struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
};

// The addresses of `host` with `port` filled in (see the header comment).
// Never empty on success. An empty host is "no such host": a lookup never
// stands the local machine in for a missing name.
Result<std::vector<ResolvedAddress>> lookupHost(std::string_view host, uint16_t port, Deadline deadline,
                                                std::stop_token stop = {}, const ResolverOptions& options = {},
                                                std::chrono::milliseconds familyGrace = Timings{}.lookupFamilyGrace);

}  // namespace fix
