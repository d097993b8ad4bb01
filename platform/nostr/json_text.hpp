#pragma once
// The one JSON string writer of the protocol layer. It is used for the
// canonical serialisation (event ids) as well as for every message and event
// text we send, so that what we hash is exactly what we write.
#include <string>
#include <string_view>

namespace platform::nostr {

// Appends s as a JSON string literal: \n \" \\ \r \t \b \f use their short
// escapes, every other control character below 0x20 is written as \u00xx
// (lower-case hex, the form JSON.stringify and most clients produce, since a
// raw control character is not valid inside a JSON string), and everything
// else is copied verbatim as UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Number of bytes append_json_string would write.
std::size_t json_string_size(std::string_view s);

}  // namespace platform::nostr
