#include "platform/nostr/nip11.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <limits>

namespace platform::nostr {

namespace bj = boost::json;

namespace {
const bj::value* member(const bj::object& o, std::string_view k) {
  auto it = o.find(k);
  return it == o.end() ? nullptr : &it->value();
}

std::optional<std::string> str(const bj::object& o, std::string_view k) {
  auto v = member(o, k);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

std::optional<std::int64_t> i64(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

std::optional<std::int32_t> i32(const bj::object& o, std::string_view k) {
  auto n = i64(member(o, k));
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

std::optional<bool> boolean(const bj::object& o, std::string_view k) {
  auto v = member(o, k);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<PublicKey> key(const bj::object& o, std::string_view k) {
  auto s = str(o, k);
  if (!s) return std::nullopt;
  auto pk = PublicKey::from_hex(*s);
  if (!pk) return std::nullopt;
  return *pk;
}

std::vector<RelayFee> fee_list(const bj::object& o, std::string_view k) {
  std::vector<RelayFee> out;
  auto v = member(o, k);
  if (!v || !v->is_array()) return out;
  for (const auto& f : v->get_array()) {
    if (!f.is_object()) continue;
    const auto& fo = f.get_object();
    RelayFee fee;
    fee.amount = i64(member(fo, "amount"));
    fee.unit = str(fo, "unit");
    fee.period = i64(member(fo, "period"));
    if (auto ks = member(fo, "kinds"); ks && ks->is_array())
      for (const auto& kv : ks->get_array())
        if (auto n = i64(&kv)) fee.kinds.push_back(*n);
    out.push_back(std::move(fee));
  }
  return out;
}
}  // namespace

Result<RelayInformationDocument> RelayInformationDocument::from_json(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return fail("invalid relay information document: malformed JSON: " + ec.message(), ErrorKind::InvalidInput);
  if (!v.is_object()) return fail("invalid relay information document: not a JSON object", ErrorKind::InvalidInput);
  const auto& o = v.get_object();
  RelayInformationDocument d;
  d.name = str(o, "name");
  d.description = str(o, "description");
  d.banner = str(o, "banner");
  d.icon = str(o, "icon");
  d.pubkey = key(o, "pubkey");
  d.self = key(o, "self");
  d.contact = str(o, "contact");
  if (auto n = member(o, "supported_nips"); n && n->is_array()) {
    std::vector<std::int64_t> nips;
    for (const auto& x : n->get_array())
      if (auto i = i64(&x)) nips.push_back(*i);
    d.supported_nips = std::move(nips);
  }
  d.software = str(o, "software");
  d.version = str(o, "version");
  d.terms_of_service = str(o, "terms_of_service");
  d.payments_url = str(o, "payments_url");
  if (auto f = member(o, "fees"); f && f->is_object()) {
    const auto& fo = f->get_object();
    d.fees = RelayFees{fee_list(fo, "admission"), fee_list(fo, "subscription"), fee_list(fo, "publication")};
  }
  if (auto l = member(o, "limitation"); l && l->is_object()) {
    const auto& lo = l->get_object();
    RelayLimitation lim;
    lim.max_message_length = i32(lo, "max_message_length");
    lim.max_subscriptions = i32(lo, "max_subscriptions");
    lim.max_filters = i32(lo, "max_filters");
    lim.max_limit = i32(lo, "max_limit");
    lim.max_subid_length = i32(lo, "max_subid_length");
    lim.max_event_tags = i32(lo, "max_event_tags");
    lim.max_content_length = i32(lo, "max_content_length");
    lim.min_pow_difficulty = i32(lo, "min_pow_difficulty");
    lim.auth_required = boolean(lo, "auth_required");
    lim.payment_required = boolean(lo, "payment_required");
    lim.restricted_writes = boolean(lo, "restricted_writes");
    lim.created_at_lower_limit = i32(lo, "created_at_lower_limit");
    lim.created_at_upper_limit = i32(lo, "created_at_upper_limit");
    lim.default_limit = i32(lo, "default_limit");
    d.limitation = lim;
  }
  return d;
}

}  // namespace platform::nostr
