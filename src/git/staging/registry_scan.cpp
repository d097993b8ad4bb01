#include "src/git/staging/registry_scan.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "src/git/staging/view.hpp"

namespace vesk::git::staging {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

Result<std::vector<fs::path>> list_registry(const storage::LocalGitStorage& storage) {
  std::vector<fs::path> out;
  fs::path dir = registry_dir(storage);
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return fail(platform::Error(ec.message(), platform::ErrorKind::Io).context("list " + dir.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(platform::Error(ec.message(), platform::ErrorKind::Io).context("list " + dir.string()));
    std::error_code tec;
    if (it->path().extension() == ".json" && it->is_regular_file(tec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<Record> read_registry_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(platform::Error("cannot open", platform::ErrorKind::Io).context("read " + file.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(platform::Error("read error", platform::ErrorKind::Io).context("read " + file.string()));
  auto r = parse_record(ss.str());
  if (!r) return fail(std::move(r).error().context("parse staging record " + file.string()));
  return r;
}

Result<fs::path> plain_view_path(std::string_view view, std::string_view message) {
  fs::path p{std::string(view)};
  if (view.empty() || p.has_root_path()) return fail(std::string(message), platform::ErrorKind::InvalidInput);
  fs::path out;
  for (const auto& part : p) {
    if (part.empty()) continue;  // a trailing or doubled separator
    if (part == "." || part == "..") return fail(std::string(message), platform::ErrorKind::InvalidInput);
    out /= part;
  }
  if (out.empty()) return fail(std::string(message), platform::ErrorKind::InvalidInput);
  return out;
}

}  // namespace vesk::git::staging
