// The FIX message codec: building outbound messages, reading fields of
// inbound ones, validating their framing, and cutting a byte stream into
// messages.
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

#include "fix/error.h"
#include "fix/records.h"

namespace fix {

inline constexpr char kSOH = '\x01';

// ---- Building -------------------------------------------------------------

// Sum of the bytes of `msg` (each 0..255) modulo 256.
int calculateChecksum(std::string_view msg);

// "8=<beginString>\x01" "9=<len(body)>\x01" <body> "10=<checksum:03d>\x01".
// `body` runs from "35=" through the SOH that ends its last field.
std::string buildMessage(std::string_view beginString, std::string_view body);

// SendingTime form: UTC "YYYYMMDD-HH:MM:SS.sss", always 21 characters,
// sub-millisecond digits cut off (not rounded).
std::string formatSendingTime(TimePoint t);
void appendSendingTime(std::string& out, TimePoint t);

// Appends the standard header "35=%s\x01" "49=%s\x01" "56=%s\x01" "34=%d\x01"
// "52=%s\x01" to `out`.
void appendStandardHeader(std::string& out, std::string_view msgType, std::string_view senderCompID,
                          std::string_view targetCompID, int64_t msgSeqNum, std::string_view sendingTime);

// The printable form for log lines: every SOH becomes "|", bytes that are not
// valid UTF-8 become U+FFFD.
std::string formatFIXMessage(std::string_view msg);

// ---- Field access ---------------------------------------------------------

// The value of the first field of `msg` whose tag is `tag` (a tag counts only
// at the start of `msg` or right after an SOH); empty when there is none. The
// value runs to the next SOH or to the end of `msg`.
std::string_view extractTag(std::string_view msg, std::string_view tag);

// True when `msg` holds the whole field tag=value followed by SOH, at its
// start or right after an SOH.
bool containsTag(std::string_view msg, std::string_view tag, std::string_view value);

// True when `sub` occurs in `s`.
bool findSubstring(std::string_view s, std::string_view sub);

// ---- Numbers --------------------------------------------------------------

// A whole number: an optional "+" or "-", then one or more decimal digits,
// nothing else, within the signed 64-bit range. Anything else: nullopt.
std::optional<int64_t> parseFIXInt(std::string_view s);

// The same syntax, but a number beyond the 64-bit range gives the nearest
// limit (the sequence-number file's rule). nullopt when not a number.
std::optional<int64_t> parseFIXIntSaturating(std::string_view s);

// The lenient scan of prices and sizes: leading blanks skipped, the longest
// leading decimal floating-point number (optional sign, digits, optional
// point and digits, optional exponent) converted, the rest ignored. No
// hexadecimal, infinity or NaN. Returns false and leaves `target` unchanged
// when no number can be read.
bool scanFloat(std::string_view s, double& target);

// TransactTime (60): "YYYYMMDD-HH:MM:SS.sss" with exactly three fraction
// digits, else "YYYYMMDD-HH:MM:SS" optionally followed by a fraction of any
// number of digits; read as UTC. nullopt when neither form fits.
std::optional<TimePoint> parseTransactTime(std::string_view s);

// ---- Validation -----------------------------------------------------------

// "checksum validation failed: %v" / "body length validation failed: %v"
// around the texts of the two checks below; the checksum is checked first.
Error validateMessage(std::string_view msg);
Error validateChecksum(std::string_view msg);
Error validateBodyLength(std::string_view msg);

// ---- Framing --------------------------------------------------------------

// Cuts `data` into framed messages: each starts at "8=FIX" and ends with the
// SOH that closes the first "10=" field after it (a "10=" counts only right
// after an SOH). Bytes before a message start are dropped when a later
// "8=FIX" exists. The last element may be an incomplete message, or a rest
// without a message start; the caller keeps it as carry-over unless it ends
// with SOH. Views point into `data`.
std::vector<std::string_view> splitFIXMessages(std::string_view data);

// ---- Resend ---------------------------------------------------------------

// A stored message rewritten for resending: SendingTime becomes `now`,
// followed by "43=Y" and "122=<original SendingTime>"; BodyLength and CheckSum
// are computed anew. Without "52=" only BodyLength and CheckSum are redone;
// without "10=" (or with it at position 0) only the SendingTime rewrite is
// made.
std::string addPossDupFlag(std::string_view msg, TimePoint now);

}  // namespace fix
