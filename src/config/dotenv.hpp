#pragma once
// The `.env` file: KEY=VALUE lines that add environment variables which are
// not set already. Loading never fails its caller.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::config::dotenv {

struct ParseResult {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  bool malformed = false;  // parsing stopped at a bad line; entries before it are kept
};

// Lines: blank, "# comment", or [export ]KEY=VALUE where VALUE is bare (ends
// at the line end or at " #"), 'single quoted' (taken literally) or "double
// quoted" (\n, \t, \", \\, \$ escapes). $NAME and ${NAME} in bare and double
// quoted values expand from `lookup`, then from earlier entries of the file.
ParseResult parse(std::string_view text,
                  const std::function<std::optional<std::string>(std::string_view)>& lookup);

// The first ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Finds ".env" from the working directory and sets every variable of it that
// the process environment lacks. Every failure is ignored.
void load();

}  // namespace vesk::config::dotenv
