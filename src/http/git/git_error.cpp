#include "src/http/git/git_error.hpp"

#include <array>
#include <cstdint>

#include "src/metrics/metrics.hpp"
#include "src/util/client_text.hpp"

namespace vesk::git::handlers {

namespace bhttp = boost::beast::http;

std::string debug_exit_code(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

std::string GitError::display() const {
  switch (kind) {
    case Kind::RepositoryNotFound: return "repository not found";
    case Kind::Spawn: return "failed to spawn git process: " + detail;
    case Kind::Io: return "IO error: " + detail;
    case Kind::ProcessFailed: return "git process failed with code: " + debug_exit_code(exit_code);
    case Kind::Storage: return "Git storage error: " + detail;
  }
  return "repository not found";
}

bool client_negotiated_sideband_64k(std::string_view body) {
  auto parsed = protocol::PktLine::parse(body);
  if (!parsed) return false;
  const auto* data = parsed->line.as_data();
  if (!data) return false;
  std::string_view payload(reinterpret_cast<const char*>(data->payload.data()), data->payload.size());
  auto nul = payload.find('\0');
  if (nul == std::string_view::npos) return false;
  std::string_view caps = payload.substr(nul + 1);
  std::size_t start = 0;
  while (start <= caps.size()) {
    auto end = caps.find_first_of(std::string_view("\0\n ", 3), start);
    if (end == std::string_view::npos) end = caps.size();
    if (caps.substr(start, end - start) == "side-band-64k") return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when invalid.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t n;
  if (b < 0x80) { cp = b; return 1; }
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return 0;
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr std::array<char32_t, 5> min{0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    auto n = utf8_sequence(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t s = end - 1;
    while (s > begin && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    char32_t cp;
    auto n = utf8_sequence(text, s, cp);
    if (n == 0 || s + n != end || !is_unicode_space(cp)) break;
    end = s;
  }
  return text.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    auto n = utf8_sequence(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string encode_err_pktline(protocol::GitService service, std::string_view message,
                               std::optional<std::string_view> request_body) {
  bool sideband = service == protocol::GitService::ReceivePack && request_body &&
                  client_negotiated_sideband_64k(*request_body);
  // git's stderr can be longer than one packet: a longer length word would
  // corrupt the stream, so the text is cut to what fits.
  const std::size_t room = protocol::kMaxPayload - (sideband ? 1 : 0) - 5;  // "ERR " and "\n"
  std::string payload;
  if (sideband) payload.push_back('\x03');
  payload += "ERR ";
  // git's standard error and our own error texts name paths.
  const std::string text = client_text::for_client("vesk_quorl::git", trim_whitespace(message));
  payload.append(cut_utf8(text, room));
  payload.push_back('\n');
  return protocol::PktLine::data(payload).encode();
}

std::string err_pktline_frame(protocol::GitService service, std::string_view message,
                              std::optional<std::string_view> request_body) {
  return encode_err_pktline(service, message, request_body);
}

http::Response build_git_protocol_error_response(protocol::GitService service, std::string_view message,
                                                 std::optional<std::string_view> request_body) {
  http::Response r;
  r.status = bhttp::status::ok;
  r.headers.set(bhttp::field::content_type, protocol::result_content_type(service));
  r.headers.set(bhttp::field::cache_control, "no-cache");
  r.body = encode_err_pktline(service, message, request_body);
  return r;
}

bool is_routine_missing_object_error(std::string_view stderr_bytes) {
  auto text = lossy_utf8(stderr_bytes);
  return text.find("not our ref") != std::string::npos ||
         text.find("Server does not allow request for unadvertised object") != std::string::npos;
}

void record_git_operation(const metrics::Metrics* metrics, std::string_view operation, std::string_view status) {
  if (metrics) metrics->record_git_operation(operation, status);
}

}  // namespace vesk::git::handlers
