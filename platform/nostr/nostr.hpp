#pragma once
// The whole protocol layer in one include, for code that uses most of it.
#include "platform/nostr/builder.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/nostr/tags.hpp"
#include "platform/nostr/types.hpp"
