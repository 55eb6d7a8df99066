// SequenceStore: where a session's sequence numbers are kept besides its
// sequence-number file, supplied by the application (GatewayOptions::
// sequenceStore). Off by default: with no store supplied a session keeps its
// numbers in its file alone, exactly as always.
//
// What for. The file lives on one machine. A store that lives elsewhere (the
// bridge's JetStream key-value bucket) lets another process, on another
// machine, take a session over: it starts from the store's numbers. The
// library knows nothing of what is behind the interface; the file is still
// written beside the store, as before, on every change.
//
// What is kept: one record per session, SequenceNumbers {OutSeqNum,
// InSeqNum}.
//  * OutSeqNum is the session's reservation mark: the highest outbound
//    number the session may use. Outbound numbers are reserved ahead, in
//    blocks (SequenceStoreOptions::reservationBlock), and the session never
//    sends a number above the highest mark the store has confirmed. A
//    process that starts from the store therefore begins above every number
//    the one before it could have sent; the counterparty sees a jump, asks
//    for the numbers between, and they are answered with gap fills (no
//    process holds those messages). The next block is asked for once half
//    of the current one is used, so senders seldom wait for the store.
//  * InSeqNum is the inbound number the file holds too: the last number
//    accepted, or with acknowledged delivery the committed number. It is
//    written whenever it moves, coalesced: one write carries the newest
//    number, never one write per message, and never on the reader's path
//    (at most one write per Timings::storeSaveInterval, a reset at once).
//    A write lost in a crash costs messages asked for again, never lost.
//
// Failure is fencing. A Load or Save that returns an error (in the bridge: the
// lease was lost, or the bucket cannot be reached within the store's own
// time-out) fences the session at once: nothing more is numbered; the
// session's stream is closed without a Logout (a Logout would need a number,
// and the numbers now belong to whoever holds the store); supervision does not
// connect it again; Connect() refuses with "session fenced: <cause>"; the line
// "[FIX] Session <ID> fenced: <cause>" is logged, SessionCounters::Fenced and
// DisconnectCause::kFenced count it, and SequenceStoreOptions::onFenced is
// called. The fence lasts as long as the gateway: the numbers in memory are no
// longer the store's, so to run the session again the application builds a
// new gateway, which loads the store afresh (the bridge: once it holds the
// lease again). Before every Logon the session writes its numbers and waits
// for the store to take them, so a process that has lost the right to write
// gives no new Logon.
//
// The causes are texts like "sequence store failed reserving outbound numbers
// up to 2000: <the store's error>"; the steps are "loading the numbers",
// "reserving outbound numbers up to <n>", "saving InSeqNum <n>", "saving the
// reset of the numbers" and "confirming the numbers before a Logon".
//
// Threads and locks: Load() is called once, on the thread that builds the
// gateway (NewFIXGateway), before any Save(). Every Save() of a session is
// made on that session's store thread ("fix-seqstore"), one call at a time,
// with no lock of the gateway held; the session's reader and senders never
// call the store. A call may take milliseconds (a remote write): senders that
// need numbers it reserves wait for it (each no longer than its write
// time-out, then its send fails), everything else goes on. Calls must end by
// themselves within a bounded time (the store's own time-out, then an error):
// the gateway's destruction waits for a call in flight. The store is destroyed
// with the gateway, after its last call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fix/error.h"
#include "fix/export.h"

namespace fix {

// One session's record in its store.
struct SequenceNumbers {
  int64_t OutSeqNum = 0;  // the reservation mark: no outbound number above it was used
  int64_t InSeqNum = 0;   // the last inbound number accepted (committed, with acknowledged delivery)

  bool operator==(const SequenceNumbers&) const = default;
};

// Why a session writes its record. Every write carries both numbers as they
// stand; the reason says which one moved.
enum class SequenceWrite : uint8_t {
  kReserve,   // OutSeqNum is a new reservation mark, above the last one
  kInSeqNum,  // InSeqNum moved; OutSeqNum is the mark the store holds
  kReset,     // the numbers start over: our ResetSeqNumFlag (OutSeqNum the new numbering's first block, InSeqNum 0),
              // or the counterparty's reset (its ResetSeqNumFlag, a SequenceReset in reset mode: InSeqNum set back)
  kLogon,     // a Logon is about to be sent: the record as it stands, to confirm the session may still write
};

class FIX_EXPORT SequenceStore {
 public:
  virtual ~SequenceStore() = default;

  // The session's record, or nullopt when the store holds none for it yet (a
  // new bucket): the session then starts from its file, and its first write
  // puts those numbers in the store. Where the store holds a record, the
  // session starts from it, except that OutSeqNum is the file's when that is
  // higher (a store that lost its latest writes never takes numbers back).
  // An error fences the session from the start.
  virtual Result<std::optional<SequenceNumbers>> Load() = 0;

  // Makes `numbers` the session's record, for the reason `why`. Returns once
  // the store has taken it (in the bridge: the bucket has acknowledged the
  // write); the session then uses the numbers it reserves. An error fences
  // the session.
  virtual Error Save(const SequenceNumbers& numbers, SequenceWrite why) = 0;
};

// GatewayOptions::sequenceStore.
struct SequenceStoreOptions {
  // Opens the store of session `sessionID`; called once per session while
  // the gateway is built (no lock held). nullptr: that session keeps its file
  // only. Unset: every session keeps its file only (the default).
  std::function<std::unique_ptr<SequenceStore>(const std::string& sessionID)> open;
  // Outbound numbers reserved by one write (values below 1 count as 1).
  int64_t reservationBlock = 1000;
  // Called once when a session is fenced, with its ID and the cause, on the
  // session's store thread (for a failed Load, on the thread building the
  // gateway), after the session's connection was closed; no gateway lock is
  // held. It may call GetDetailedStatus, GetCounters, Disconnect and
  // Shutdown; it must not destroy the gateway.
  std::function<void(const std::string& sessionID, const Error& cause)> onFenced;
};

}  // namespace fix
