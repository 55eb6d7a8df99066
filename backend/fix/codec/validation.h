// Validation of an inbound message's framing: its CheckSum (10) and its
// BodyLength (9). A failed check is reported, never repaired.
//
// Every function here is pure and may run on any thread.
#pragma once

#include <string_view>

#include "fix/error.h"

namespace fix {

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

}  // namespace fix
