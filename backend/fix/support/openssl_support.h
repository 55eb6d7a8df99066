// OpenSSL's error queue as text, shared by the library's TLS stream and the
// programs that run TLS themselves.
//
// takeOpenSSLError: OpenSSL's text for the oldest error on this thread's
// queue (its reason string, or the full error string where OpenSSL has no
// reason text), or `whenNone` when the queue is empty; then the queue is
// emptied so that nothing stale reaches the next call.
//
// The queue is per thread; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace fix {

std::string takeOpenSSLError(std::string_view whenNone = "");

}  // namespace fix
