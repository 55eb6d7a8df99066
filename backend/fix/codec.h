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
// sub-millisecond digits cut off (not rounded). Pure calendar arithmetic: no
// time zone, locale or strftime. Before the epoch the time is cut towards the
// past (the digits are those of the instant). append* adds to `out`.
std::string formatSendingTime(TimePoint t);
void appendSendingTime(std::string& out, TimePoint t);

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

// The printable form for log lines: every SOH becomes "|", bytes that are not
// valid UTF-8 become U+FFFD (EF BF BD). Decoding walks the
// text: at each position a well-formed UTF-8 sequence is copied; otherwise
// exactly one byte is consumed and yields one U+FFFD, so "\xE2\x82" gives two
// and an overlong, a surrogate (ED A0..BF ..) or a code point above U+10FFFF
// gives one U+FFFD per byte. Other control bytes are copied unchanged.
std::string formatFIXMessage(std::string_view msg);

// ---- Field access ---------------------------------------------------------

// The value of the first field of `msg` whose tag is `tag` (a tag counts only
// at the start of `msg` or right after an SOH); empty when there is none. The
// value runs to the next SOH or to the end of `msg`. Returns a view into
// `msg`; allocates nothing.
std::string_view extractTag(std::string_view msg, std::string_view tag);

// True when `msg` holds the whole field tag=value followed by SOH, at its
// start or right after an SOH. Allocates nothing.
bool containsTag(std::string_view msg, std::string_view tag, std::string_view value);


// True for the session-level MsgTypes: Heartbeat "0", TestRequest "1",
// ResendRequest "2", Reject "3", SequenceReset "4", Logout "5", Logon "A".
// A ResendRequest is answered for their numbers with gap fills, never by
// sending them again.
bool isSessionLevelMsgType(std::string_view msgType);

// ---- Numbers --------------------------------------------------------------

// A whole number: an optional "+" or "-", then one or more decimal digits,
// nothing else, within the signed 64-bit range. Anything else: nullopt.
std::optional<int64_t> parseFIXInt(std::string_view s);

// The same syntax, but a number beyond the 64-bit range gives the nearest
// limit (the sequence-number file's rule). nullopt when not a number; the
// syntax is checked over the whole text first, so "99999999999999999999x" is
// nullopt, not the limit: a malformed text is never mistaken for a large number.
std::optional<int64_t> parseFIXIntSaturating(std::string_view s);

// The lenient scan of prices and sizes: leading blanks (space, \t, \n, \v,
// \f, \r) skipped, the longest leading decimal floating-point number
// converted, the rest ignored: optional "+" or "-", digits, optional "." and
// digits, with at least one digit in all; then an exponent e/E[+/-]digits,
// taken only when a digit follows. No hexadecimal ("0x1p3" reads 0),
// infinity or NaN ("inf" reads nothing). Conversion is std::from_chars,
// correctly rounded and locale-free. A number beyond the double range reads
// as +/-HUGE_VAL (infinity), one too small for a denormal as +/-0.0; both
// return true. Returns false and leaves `target` unchanged when no number
// can be read.
bool scanFloat(std::string_view s, double& target);

// TransactTime (60): "YYYYMMDD-HH:MM:SS.sss" with exactly three fraction
// digits, else "YYYYMMDD-HH:MM:SS" optionally followed by "." and one or more
// digits (any count; the first nine give nanoseconds, later ones are cut);
// read as UTC. nullopt when neither form fits. Every numeric field has exactly
// its width in digits; month 1-12, day valid for the month (leap years
// included), hour 0-23, minute 0-59, second 0-59 (no leap second
// 60); "." is the only fraction separator; nothing may follow. A time
// outside the range of the nanosecond system clock (about 1678 to 2261) is
// nullopt.
std::optional<TimePoint> parseTransactTime(std::string_view s);

// ---- Validation -----------------------------------------------------------

// "checksum validation failed: <cause>" / "body length validation failed: <cause>"
// around the texts of the two checks below; the checksum is checked first.
// Texts: "checksum tag (10) not found", "invalid checksum format:
// <text>", "invalid checksum value: <text>", "checksum mismatch: declared=<ddd>,
// calculated=<ddd>" (three digits each); "body length tag (9) not found", "invalid body length
// value: <text>", "could not find body start", "checksum tag not found for body
// length calculation", "body length mismatch: declared=<n>, actual=<n>". The
// checksum position is the last "10=" as plain text (also inside "110="), the
// declared value the first field with tag 10, exactly three bytes, signed
// decimal ("+86" reads 86). Allocates only for a failure.
Error validateMessage(std::string_view msg);
Error validateChecksum(std::string_view msg);
Error validateBodyLength(std::string_view msg);

// ---- Framing --------------------------------------------------------------

// Cuts `data` into framed messages: each starts at "8=FIX" and ends with the
// SOH that closes the first "10=" field after it (a "10=" counts only right
// after an SOH). Bytes before a message start are dropped when a later
// "8=FIX" exists. The last element may be an incomplete message, or a rest
// without a message start. Views point into `data`. Readers of a byte stream
// use the Framer (framer.h), which applies the same rule as bytes arrive and
// keeps an unfinished message until its trailer has come.
std::vector<std::string_view> splitFIXMessages(std::string_view data);

// ---- Resend ---------------------------------------------------------------

// A stored message rewritten for resending: SendingTime becomes `now`,
// followed by "43=Y" and "122=<original SendingTime>"; BodyLength and CheckSum
// are computed anew. Without "52=" only BodyLength and CheckSum are redone;
// without "10=" (or with it at position 0) only the SendingTime rewrite is
// made. The replacement is textual, by definition: the first occurrence of
// "52=" + extractTag(msg, "52") anywhere in the text. The trailer is the last
// "10=" (plain text); BodyLength is the value of the first field with tag 9
// and is rewritten only when that field ends (its SOH) before the trailer,
// else left as it is; text after the trailer's SOH is dropped.
std::string addPossDupFlag(std::string_view msg, TimePoint now);

}  // namespace fix
