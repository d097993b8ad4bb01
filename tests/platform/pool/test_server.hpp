#pragma once
// The pool's tests use the shared scripted relay.
#include "support/fake_relay.hpp"

namespace pool_test {
using namespace fake_relay;
}  // namespace pool_test
