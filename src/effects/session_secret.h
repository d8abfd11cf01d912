// The key of the ledger's HMAC tags for one snapshot.
#pragma once

#include <string>

namespace qn {

struct SessionSecret {
  std::string bytes;
  bool drawn = false;  // true when drawn at random because QN_SESSION_SECRET gave no key
};

// The HMAC key from QN_SESSION_SECRET (hex, surrounding white space ignored), or 32 random
// bytes when it is unset or not UTF-8. Throws InputError "QN_SESSION_SECRET hex:
// <error>" for bad hex, std::runtime_error "session-secret RNG failed" when the random source
// fails.
SessionSecret load_session_secret();

}  // namespace qn
