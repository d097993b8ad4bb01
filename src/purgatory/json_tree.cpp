#include "src/purgatory/json_tree.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace vesk::purgatory::json_tree {

namespace bj = boost::json;
using platform::fail;

namespace {

Node scalar(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

struct TreeHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Open containers; the pending key of each open object.
  std::vector<Node> stack;
  std::vector<std::string> keys;
  std::string key_buf, string_buf;
  std::optional<Node> root;

  void put(Node n) {
    if (stack.empty()) {
      root = std::move(n);
      return;
    }
    Node& top = stack.back();
    if (top.kind == Node::Kind::Array) {
      top.items.push_back(std::move(n));
    } else {
      top.members.emplace_back(std::move(keys.back()), std::move(n));
      keys.back().clear();
    }
  }
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    stack.push_back(scalar(Node::Kind::Object));
    keys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    Node n = std::move(stack.back());
    stack.pop_back();
    keys.pop_back();
    put(std::move(n));
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    stack.push_back(scalar(Node::Kind::Array));
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    Node n = std::move(stack.back());
    stack.pop_back();
    put(std::move(n));
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key_buf.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    key_buf.append(s);
    keys.back() = std::move(key_buf);
    key_buf.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    string_buf.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    string_buf.append(s);
    Node n = scalar(Node::Kind::String);
    n.string = std::move(string_buf);
    string_buf.clear();
    put(std::move(n));
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, std::string_view, boost::system::error_code&) {
    Node n = scalar(Node::Kind::Int);
    n.int_value = v;
    put(std::move(n));
    return true;
  }
  bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code&) {
    Node n = scalar(Node::Kind::Uint);
    n.uint_value = v;
    put(std::move(n));
    return true;
  }
  bool on_double(double v, std::string_view, boost::system::error_code&) {
    Node n = scalar(Node::Kind::Double);
    n.double_value = v;
    put(std::move(n));
    return true;
  }
  bool on_bool(bool v, boost::system::error_code&) {
    Node n = scalar(Node::Kind::Bool);
    n.boolean = v;
    put(std::move(n));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    put(Node{});
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

std::string position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

}  // namespace

platform::Result<Node> parse(std::string_view text) {
  bj::basic_parser<TreeHandler> p(bj::parse_options{});
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec == bj::error::extra_data || (!ec && used < text.size()))
    return fail("trailing characters " + position(text, used), platform::ErrorKind::InvalidInput);
  if (ec) {
    const std::string what = text.find_first_not_of(" \t\r\n") == std::string_view::npos
                                 ? "EOF while parsing a value"
                                 : ec.message();
    return fail(what + " " + position(text, used), platform::ErrorKind::InvalidInput);
  }
  if (!p.handler().root) return fail("EOF while parsing a value " + position(text, used), platform::ErrorKind::InvalidInput);
  return std::move(*p.handler().root);
}

bj::value to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return node.boolean;
    case Node::Kind::Int: return node.int_value;
    case Node::Kind::Uint: return node.uint_value;
    case Node::Kind::Double: return node.double_value;
    case Node::Kind::String: return bj::string(node.string);
    case Node::Kind::Array: {
      bj::array a;
      a.reserve(node.items.size());
      for (const auto& i : node.items) a.push_back(to_value(i));
      return a;
    }
    case Node::Kind::Object: {
      bj::object o;
      for (const auto& [k, v] : node.members) o.insert_or_assign(k, to_value(v));
      return o;
    }
  }
  return nullptr;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Int: return fmt::format("integer `{}`", node.int_value);
    case Node::Kind::Uint: return fmt::format("integer `{}`", node.uint_value);
    case Node::Kind::Double: return fmt::format("floating point `{}`", node.double_value);
    case Node::Kind::String: return fmt::format("string \"{}\"", node.string);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace vesk::purgatory::json_tree
