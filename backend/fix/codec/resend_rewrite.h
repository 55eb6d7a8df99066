// The rewrite of a stored message for resending it as a possible duplicate.
//
// Pure; may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "fix/records.h"

namespace fix {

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
