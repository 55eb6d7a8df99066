/*
 * Turns the calling thread's oldest OpenSSL error into text, then empties its queue.
 */
#include "fix/support/openssl_support.h"

#include <openssl/err.h>

namespace fix {

std::string takeOpenSSLError(std::string_view whenNone) {
  const unsigned long code = ERR_peek_error();
  std::string text(whenNone);
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  // The peek removed nothing, so this drops that error and any newer ones unreported.
  ERR_clear_error();
  return text;
}

}  // namespace fix
