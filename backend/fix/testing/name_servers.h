// Test support: name servers on the loopback interface, for the resolver's
// test seam (ResolverOptions / GatewayOptions::resolver).
//
//   SilentNameServer dead;                  // takes queries, never answers
//   ResolverOptions r{{dead.address()}};
//   ... a lookup through r now waits until its deadline or a stop ...
//   dead.queries();                         // how many queries reached it
//
//   LoopbackNameServer dns({{"gw-test.example", "127.0.0.1"}});
//   ResolverOptions ok{{dns.address()}};    // A queries for the name answered
//
//   LoopbackNameServer two({{"gw-test.example", {"127.0.0.2", "127.0.0.3", "::1"}}},
//                          LoopbackNameServer::kAAAANeverAnswered);
//
// SilentNameServer is a bound UDP socket that nobody reads: queries pile up
// in its receive queue and are counted from there. LoopbackNameServer answers
// on its own thread: an A query for a known name with its IPv4 addresses, an
// AAAA query with its IPv6 addresses (or, with kAAAANeverAnswered, not at
// all), any other query type for a known name with no records, an unknown
// name with "no such name". Both listen on 127.0.0.1 on a free port.
//
// Threads: every member may be called from the test's thread while the
// responder runs; the destructor stops and joins it.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fix::testing {

class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  std::string address() const;  // "127.0.0.1:PORT"
  // Queries received so far (counted without answering them).
  int queries();

 private:
  int fd_ = -1;
  int port_ = 0;
  int received_ = 0;  // test thread only
};

class LoopbackNameServer {
 public:
  enum AAAAAnswers { kAAAAAnswered, kAAAANeverAnswered };
  // Names (without the final dot, compared case-insensitively) and the IPv4
  // address each has.
  explicit LoopbackNameServer(std::map<std::string, std::string> names);
  // Names and their addresses, IPv4 and IPv6, each family in this order.
  explicit LoopbackNameServer(std::map<std::string, std::vector<std::string>> names, AAAAAnswers aaaa = kAAAAAnswered);
  ~LoopbackNameServer();
  LoopbackNameServer(const LoopbackNameServer&) = delete;
  LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;

  std::string address() const;  // "127.0.0.1:PORT"
  int queries() const { return queries_.load(); }
  int aaaaQueries() const { return aaaaQueries_.load(); }

 private:
  void serve();

  const std::map<std::string, std::vector<std::string>> names_;  // lower-case keys; fixed
  const AAAAAnswers aaaa_;
  int fd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<int> aaaaQueries_{0};
  std::thread thread_;
};

}  // namespace fix::testing
