#pragma once
// The direct reader of event JSON text used by Event::from_json(text): it
// goes from the text to the Event without building a JSON document. It
// accepts and refuses exactly what the document-based reader does; for the
// rare shapes where matching that reader would take a copy of its rules
// (a member given twice, deep nesting or exponents in ignored members) it
// hands over to that reader.
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"

namespace platform::nostr::detail {

// nullopt: use the document-based reader.
std::optional<Result<Event>> read_event_direct(std::string_view text);

}  // namespace platform::nostr::detail
