#pragma once
// The process-wide secp256k1 context. Created once, randomised once (blinding
// against side channels while signing), then used read-only from any thread.
// Only .cpp files and benchmarks include this header.
#include <secp256k1.h>

namespace platform::nostr {

const secp256k1_context* secp_context();

}  // namespace platform::nostr
