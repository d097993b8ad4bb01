#pragma once
// A mark in the environment of every child of this program, and so of every
// process those children start (they inherit it): which run started it and
// what that run works on. A child's parent-death signal ends only the child
// itself, not what it started (git's index-pack, pack-objects, remote
// helpers); a later run finds by the mark what an earlier one left running,
// however that run ended (ending.hpp).
#include <optional>
#include <string>
#include <string_view>

namespace platform::process {

inline constexpr std::string_view kRunMarkerVariable = "VESK_QUORL_RUN";

// From now on every child carries the mark "<run>:<scope>", where <run> is
// this process's own random name and `scope` names what its children work
// on (a data directory). Without a call children carry no mark; a mark this
// process inherited is never passed on. Thread-safe.
void mark_children(std::string_view scope);

// The "NAME=value" entry of the mark children get now, if any.
std::optional<std::string> child_marker_entry();

struct RunMarker {
  std::string run;
  std::string scope;
};

// The mark in one environment entry ("NAME=value"), if it is one.
std::optional<RunMarker> parse_run_marker(std::string_view entry);

// This process's own run name (the same for the whole run).
const std::string& own_run();

}  // namespace platform::process
