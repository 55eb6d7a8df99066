// Test support: messages that show whether concurrent writes interleaved.
//
// taggedMessage() builds a message that names its writer, its number and its
// length, followed by a body of one repeated letter; checkTaggedMessages()
// parses a received byte stream back into such messages and reports the
// first one that is cut, mixed with another, out of order, or missing.
//
// Threads: plain functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fix::testing {

std::string taggedMessage(int writer, int seq, size_t bodySize);

// "" when `data` holds exactly `perWriter` intact messages from each of
// `writers` writers, each writer's in order; else what is wrong.
std::string checkTaggedMessages(std::string_view data, int writers, int perWriter);

}  // namespace fix::testing
