// The LP simulator's FIX 4.4 acceptor session.
//
// One SimSession serves one accepted connection, on a thread of its own, from
// the first byte to the close:
//
//  1. Logon: the first complete message must be a Logon (35=A) within 10 s.
//     CompIDs are checked against the configured ones (when set) and must be
//     plain names (letters, digits, "_", "-", "."), since they name the
//     sequence-number file; the password (554) is compared in constant time
//     with the configured one (when set) and is never logged. A refused Logon
//     is answered with a Logout carrying a Text, then the connection closes.
//     The answer is a Logon with 98=0 and the client's HeartBtInt (default
//     30), and 141=Y when the numbers were reset.
//  2. Session protocol: inbound numbers are checked (a gap asks for a resend
//     with a ResendRequest, a number too low without PossDupFlag ends the
//     session with a Logout); Heartbeats go out after a HeartBtInt of outbound
//     silence; a TestRequest is answered, and after 1.5 HeartBtInt of inbound
//     silence the session sends one of its own and gives up after another
//     HeartBtInt; a ResendRequest (EndSeqNo 0: up to the last number sent)
//     is answered with the kept messages of its range (the execution
//     reports, kept_messages.h), each sent again with PossDupFlag (43) "Y",
//     OrigSendingTime (122) its first SendingTime, a new SendingTime,
//     BodyLength and CheckSum, and every other number of the range covered by
//     gap fills (one per run of numbers without a kept message; so a range
//     holding no kept message gets one gap fill); SequenceResets move the
//     expected number; a Logout is answered with a Logout.
//  3. Market data: each MarketDataRequest is answered from the symbol table:
//     a snapshot (W) and then, for 263=1, incremental refreshes (X) at the
//     configured rate until an unsubscribe (263=2), a Logout or the end of
//     the connection; or a reject (Y); or nothing; or a Logout that ends the
//     session (to try how a client takes an LP's logout). Other application
//     messages get a BusinessMessageReject.
//  4. Execution reports (Settings::execCount above 0): while a session of a
//     counterparty (our CompID + theirs, as in SeqRegistry) is logged on, it
//     is sent execution reports at Settings::execRate per second until
//     execCount have been sent to that counterparty in all; the count goes on
//     across its reconnects (nothing is sent while none of its sessions is
//     logged on) and, with a store directory, across restarts. Report k
//     (1..execCount) is a fill: ExecID (17) "E<k>", OrderID (37) "O<k>",
//     ClOrdID (11) "C<k>", ExecType (150) "F", OrdStatus (39) "2", Symbol
//     (55) "XAUUSD", Side (54) "1" for odd k and "2" for even k, OrderQty
//     (38) = LastQty (32) = CumQty (14), LeavesQty (151) 0, AvgPx (6) =
//     LastPx (31), TransactTime (60). Each report is kept for resending
//     before it is written. Once the last one is out: "[SIM] Sent all <N>
//     execution reports to <their CompID>"; at the end of a connection
//     that was sent reports: "[SIM] <peer> (<their CompID>): <n> execution
//     report(s) sent on this connection, <k> of <N> in all".
//
// Robustness: input that never forms a message is dropped (at most 64 KiB of
// one unfinished message is kept; more ends the session), garbled messages
// (bad CheckSum or BodyLength) are ignored, every write has a 5 s deadline,
// and any read or write failure simply ends the session.
//
// Threads: run() is called on the session's own thread and everything it
// touches is that thread's, except the shared pieces: the read-only Settings
// and SymbolTable, the SeqRegistry (its own lock), the logger (thread-safe),
// and the stop token that the main thread triggers at shutdown, after which
// the session logs out within about a quarter second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "fix/error.h"
#include "fix/store/seqnum_file.h"
#include "fix/support/sync.h"
#include "fix/transport/stream.h"
#include "kept_messages.h"
#include "symbol_table.h"

namespace lpsim {

struct Settings {
  std::string compID;                   // required TargetCompID (56) of clients; empty: any
  std::string clientCompID;             // required SenderCompID (49); empty: any
  std::optional<std::string> username;  // required Username (553); unset: any
  std::optional<std::string> password;  // required Password (554); unset: any
  std::string storeDir;                 // sequence-number files; empty: kept in memory only
  bool reset = false;                   // every Logon starts both directions afresh
  double rate = 2.0;                    // incremental refreshes per second per subscription; 0: none
  int heartbeatOverride = 0;            // seconds; 0: the client's HeartBtInt
  bool verbose = false;                 // log every message (passwords masked)
  int64_t execCount = 0;                // execution reports per counterparty in all; 0: none
  double execRate = 200.0;              // execution reports per second
  SymbolTable symbols;
};

// The sequence numbers of each counterparty (our CompID + theirs), its kept
// messages and the count of execution reports it was sent, kept for the life
// of the process and, with a store directory, in
// "<ourCompID>-<theirCompID>.seqnums" ("out:in", the gateway's format) and
// "<ourCompID>-<theirCompID>.messages" (kept_messages.h; created by the first
// kept message). When the numbers load from no file, kept messages loaded
// are no longer resent (their numbers would be taken again). A counterparty
// is held by at most one session at a time.
//
// Lock: mu_ guards the table and the `held` flags; the rest of a held entry
// belongs to the holding session's thread alone (acquire/release under mu_
// hand it over).
class SeqRegistry {
 public:
  struct Entry {
    std::atomic<int64_t> out{0};  // last number sent
    std::atomic<int64_t> in{0};   // last number accepted
    std::unique_ptr<fix::SeqNumFile> file;
    KeptMessages kept;
    int64_t reportsSent = 0;  // execution reports numbered for this counterparty in all
    bool held = false;        // guarded by SeqRegistry::mu_
    // Saves both numbers (no-op without a store directory).
    void save() {
      if (file) file->save(out, in).IgnoreError();
    }
  };

  explicit SeqRegistry(std::string storeDir) : storeDir_(std::move(storeDir)) {}

  // The counterparty's entry, loaded from its file on first use; nullptr
  // when another session holds it.
  Entry* acquire(const std::string& ourCompID, const std::string& theirCompID) EXCLUDES(mu_);
  // As acquire, waiting up to `wait` for another session to release it.
  Entry* acquireWithin(const std::string& ourCompID, const std::string& theirCompID, std::chrono::milliseconds wait)
      EXCLUDES(mu_);
  void release(Entry* e) EXCLUDES(mu_);

 private:
  const std::string storeDir_;
  fix::Mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

// Serves one connection until it ends. `peer` names it in log lines.
void runSession(const Settings& settings, SeqRegistry& registry, fix::StreamPtr stream, std::string peer,
                std::stop_token stop);

// Equal-length-independent constant-time comparison of two secrets.
bool secretsEqual(std::string_view a, std::string_view b);

// `msg` in printable form with the value of Password (554) masked.
std::string printable(std::string_view msg);

}  // namespace lpsim
