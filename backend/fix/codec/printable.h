// The printable form of a FIX message, for log lines.
//
// Pure; may run on any thread.
#pragma once

#include <string>
#include <string_view>

namespace fix {

// The printable form for log lines: every SOH becomes "|", bytes that are not
// valid UTF-8 become U+FFFD (EF BF BD). Decoding walks the
// text: at each position a well-formed UTF-8 sequence is copied; otherwise
// exactly one byte is consumed and yields one U+FFFD, so "\xE2\x82" gives two
// and an overlong, a surrogate (ED A0..BF ..) or a code point above U+10FFFF
// gives one U+FFFD per byte. Other control bytes are copied unchanged.
std::string formatFIXMessage(std::string_view msg);

}  // namespace fix
