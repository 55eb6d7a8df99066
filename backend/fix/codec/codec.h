// The FIX message codec: building outbound messages, reading fields of
// inbound ones, and cutting a buffer into messages. The codec's other parts
// have headers of their own, included here for the callers that use the
// whole codec: fix_time.h (SendingTime and TransactTime), fix_numbers.h
// (numbers in field values), printable.h (the form for log lines),
// validation.h (CheckSum and BodyLength checks) and resend_rewrite.h (a
// stored message made a possible duplicate).
//
// A message is one raw byte string in tag=value form with SOH (0x01) after
// every field; it is never parsed into a field table. Field access returns
// views into the caller's message and allocates nothing: a view lives only as
// long as the text it points into (for the reader task, until the next read
// refills its buffer).
//
// Every function here is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/codec/fix_numbers.h"
#include "fix/codec/fix_time.h"
#include "fix/codec/printable.h"
#include "fix/codec/resend_rewrite.h"
#include "fix/codec/validation.h"
#include "fix/error.h"
#include "fix/records.h"

namespace fix {

inline constexpr char kSOH = '\001';

// ---- Building -------------------------------------------------------------

// Sum of the bytes of `msg` (each 0..255) modulo 256.
int calculateChecksum(std::string_view msg);

// "8=<beginString>\0019=<len(body)>\001" <body> "10=<checksum:03d>\001".
// `body` runs from "35=" through the SOH that ends its last field.
std::string buildMessage(std::string_view beginString, std::string_view body);

// Appends the trailer "10=<checksum of out:03d>\001" to `out`.
void appendTrailer(std::string& out);

// Appends the field <tag>=<value> and its SOH to `out`; a number is written
// in decimal, with "-" when negative.
void appendField(std::string& out, std::string_view tag, std::string_view value);
void appendField(std::string& out, std::string_view tag, int64_t value);

// Appends the standard header 35=<msgType> 49=<sender> 56=<target>
// 34=<msgSeqNum> 52=<sendingTime>, each field ended by SOH, to `out`. With
// `origSendingTime` given, the header is a possible duplicate's: 43=Y comes
// between 34 and 52, and 122=<origSendingTime> after 52.
void appendStandardHeader(std::string& out, std::string_view msgType, std::string_view senderCompID,
                          std::string_view targetCompID, int64_t msgSeqNum, std::string_view sendingTime,
                          std::string_view origSendingTime = {});

// ---- Field access ---------------------------------------------------------

// The value of the first field of `msg` whose tag is `tag` (a tag counts only
// at the start of `msg` or right after an SOH); empty when there is none. The
// value runs to the next SOH or to the end of `msg`. Returns a view into
// `msg`; allocates nothing.
std::string_view extractTag(std::string_view msg, std::string_view tag);

// Position of the first field of `msg` whose tag is `tag` (the position of
// the first byte of the tag), or npos. A field starts at position 0 or right
// after an SOH; a value containing SOH or "=" is compared byte for byte like
// any text.
size_t findField(std::string_view msg, std::string_view tag);

// True when `msg` holds the whole field tag=value followed by SOH, at its
// start or right after an SOH. Allocates nothing.
bool containsTag(std::string_view msg, std::string_view tag, std::string_view value);

// True for the session-level MsgTypes: Heartbeat "0", TestRequest "1",
// ResendRequest "2", Reject "3", SequenceReset "4", Logout "5", Logon "A".
// A ResendRequest is answered for their numbers with gap fills, never by
// sending them again.
bool isSessionLevelMsgType(std::string_view msgType);

// ---- Framing --------------------------------------------------------------

// Cuts `data` into framed messages with the Framer (framer.h) that every
// reader of a byte stream uses: each starts at "8=FIX" and ends with the SOH
// that closes the first "10=" field after it (a "10=" counts only right after
// an SOH). Bytes before a message start are dropped when a later "8=FIX"
// exists. The last element may be an incomplete message, or a rest without a
// message start (what the Framer would keep waiting for more bytes). Views
// point into `data`; the text is copied once.
std::vector<std::string_view> splitFIXMessages(std::string_view data);

}  // namespace fix
