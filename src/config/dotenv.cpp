#include "src/config/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

namespace vesk::config::dotenv {

namespace {

bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

class Parser {
 public:
  Parser(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup,
         ParseResult& out)
      : t_(text), lookup_(lookup), out_(out) {}

  void run() {
    while (i_ < t_.size()) {
      skip_blanks();
      if (i_ >= t_.size()) break;
      if (t_[i_] == '\n') { ++i_; continue; }
      if (t_[i_] == '#') { skip_line(); continue; }
      if (!entry()) {
        out_.malformed = true;
        return;
      }
    }
  }

 private:
  void skip_blanks() {
    while (i_ < t_.size() && blank(t_[i_])) ++i_;
  }
  void skip_line() {
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
  }
  // After a value: only blanks or a comment may follow on the line.
  bool end_of_line() {
    skip_blanks();
    if (i_ < t_.size() && t_[i_] == '#') skip_line();
    if (i_ < t_.size() && t_[i_] != '\n') return false;
    if (i_ < t_.size()) ++i_;
    return true;
  }

  bool entry() {
    if (t_.substr(i_, 7) == "export " || t_.substr(i_, 7) == "export\t") {
      i_ += 7;
      skip_blanks();
    }
    if (i_ >= t_.size() || !key_start(t_[i_])) return false;
    size_t k = i_;
    while (i_ < t_.size() && key_char(t_[i_])) ++i_;
    std::string key(t_.substr(k, i_ - k));
    skip_blanks();
    if (i_ >= t_.size() || t_[i_] != '=') return false;
    ++i_;
    skip_blanks();
    std::string value;
    if (i_ < t_.size() && t_[i_] == '\'') {
      auto close = t_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return false;
      value = std::string(t_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
      if (!end_of_line()) return false;
    } else if (i_ < t_.size() && t_[i_] == '"') {
      ++i_;
      bool closed = false;
      while (i_ < t_.size()) {
        char c = t_[i_++];
        if (c == '"') { closed = true; break; }
        if (c == '\\' && i_ < t_.size()) {
          char e = t_[i_++];
          switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '"': case '\\': case '$': case '\'': value += e; break;
            default: value += '\\'; value += e; break;
          }
          continue;
        }
        if (c == '$') { value += expand(); continue; }
        value += c;
      }
      if (!closed || !end_of_line()) return false;
    } else {
      while (i_ < t_.size() && t_[i_] != '\n') {
        // " #" starts a comment; a # inside a word does not.
        if (t_[i_] == '#' && (value.empty() || blank(value.back()))) break;
        char c = t_[i_++];
        if (c == '$') { value += expand(); continue; }
        if (c == '\'' || c == '"') return false;
        value += c;
      }
      while (!value.empty() && blank(value.back())) value.pop_back();
      skip_line();
      if (i_ < t_.size()) ++i_;
    }
    out_.entries.emplace_back(std::move(key), std::move(value));
    return true;
  }

  // Just after a "$": $NAME or ${NAME}; anything else is a literal "$".
  std::string expand() {
    bool braced = i_ < t_.size() && t_[i_] == '{';
    size_t k = braced ? i_ + 1 : i_;
    size_t e = k;
    while (e < t_.size() && (key_start(t_[e]) || (e > k && t_[e] >= '0' && t_[e] <= '9'))) ++e;
    if (e == k || (braced && (e >= t_.size() || t_[e] != '}'))) return "$";
    std::string name(t_.substr(k, e - k));
    i_ = braced ? e + 1 : e;
    if (auto v = lookup_(name)) return *v;
    for (auto it = out_.entries.rbegin(); it != out_.entries.rend(); ++it)
      if (it->first == name) return it->second;
    return "";
  }

  std::string_view t_;
  size_t i_ = 0;
  const std::function<std::optional<std::string>(std::string_view)>& lookup_;
  ParseResult& out_;
};

}  // namespace

ParseResult parse(std::string_view text,
                  const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  ParseResult out;
  Parser(text, lookup, out).run();
  return out;
}

std::optional<std::filesystem::path> find(const std::filesystem::path& start) {
  std::error_code ec;
  auto dir = start;
  while (true) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

void load() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  auto path = find(cwd);
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return;
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto parsed = parse(buf.str(), lookup);
  // Entries before a malformed line stay; nothing is reported.
  for (const auto& [key, value] : parsed.entries) ::setenv(key.c_str(), value.c_str(), 0);
}

}  // namespace vesk::config::dotenv
