#include "platform/base/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace platform::json {

Result<bj::value> parse(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return fail("invalid JSON: " + ec.message(), ErrorKind::InvalidInput);
  return v;
}

namespace {
// Boost.JSON 1.81 keeps the last of duplicate keys without telling, so a
// separate SAX pass over the text finds them.
struct DuplicateKeyHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<std::unordered_set<std::string>> keys;
  std::string key;
  bool duplicate = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { keys.emplace_back(); return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { keys.pop_back(); return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) { key.append(s); return true; }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
    key.append(s);
    if (!keys.back().insert(key).second) {
      duplicate = true;
      ec = boost::json::error::syntax;
      key.clear();
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};
}  // namespace

Result<bj::value> parse_rejecting_duplicate_keys(std::string_view text) {
  bj::basic_parser<DuplicateKeyHandler> p(bj::parse_options{});
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  if (p.handler().duplicate) return fail("duplicate JSON key", ErrorKind::InvalidInput);
  return parse(text);
}

std::string compact(const bj::value& v) { return bj::serialize(v); }

namespace {
void pretty_into(std::string& out, const bj::value& v, int indent) {
  auto pad = [&](int n) { out.append(static_cast<size_t>(n) * 2, ' '); };
  switch (v.kind()) {
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ",\n";
        first = false;
        pad(indent + 1);
        out += bj::serialize(bj::string(kv.key()));
        out += ": ";
        pretty_into(out, kv.value(), indent + 1);
      }
      out += "\n";
      pad(indent);
      out += "}";
      return;
    }
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ",\n";
        first = false;
        pad(indent + 1);
        pretty_into(out, e, indent + 1);
      }
      out += "\n";
      pad(indent);
      out += "]";
      return;
    }
    default:
      out += bj::serialize(v);
  }
}
}  // namespace

std::string pretty(const bj::value& v) {
  std::string out;
  pretty_into(out, v, 0);
  return out;
}

Result<const bj::value*> member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return fail("missing field `" + std::string(key) + "`", ErrorKind::NotFound);
  return &it->value();
}

Result<std::string> get_string(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, member(o, key));
  if (!v->is_string()) return fail("field `" + std::string(key) + "` is not a string", ErrorKind::InvalidInput);
  return std::string(v->get_string());
}

Result<std::uint64_t> get_u64(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, member(o, key));
  auto n = as_u64(*v);
  if (!n) return fail("field `" + std::string(key) + "` is not an unsigned integer", ErrorKind::InvalidInput);
  return *n;
}

Result<std::int64_t> get_i64(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, member(o, key));
  auto n = as_i64(*v);
  if (!n) return fail("field `" + std::string(key) + "` is not an integer", ErrorKind::InvalidInput);
  return *n;
}

Result<bool> get_bool(const bj::object& o, std::string_view key) {
  VESK_TRY(auto v, member(o, key));
  if (!v->is_bool()) return fail("field `" + std::string(key) + "` is not a boolean", ErrorKind::InvalidInput);
  return v->get_bool();
}

std::optional<std::uint64_t> as_u64(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    auto i = v.get_int64();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    auto u = v.get_uint64();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace platform::json
