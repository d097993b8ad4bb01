#include "src/http/document_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "src/git/names.hpp"
#include "src/http/landing/landing.hpp"
#include "src/http/nip11/document.hpp"
#include "src/http/server.hpp"
#include "src/metrics/registry.hpp"
#include "tests/src/config/test_keys.hpp"
#include "tests/src/http/documents/fixture.hpp"
#include "tests/support/front_door_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace vesk::http;
using documents_test::base_config;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("vesk-documents-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The front door on 127.0.0.1 port 0 with the document routes installed.
struct Server {
  std::optional<vesk::testing::FrontDoorServer> served;
  unsigned short port = 0;

  Server(const vesk::config::Config& config, std::optional<vesk::metrics::Metrics> metrics) {
    auto door = std::make_shared<FrontDoor>();
    door->settings = FrontDoorSettings::from_config(config);
    door->matchers.git_url = [](std::string_view p) { return vesk::git::parse_git_url(p).has_value(); };
    door->matchers.repository_root_url = [](std::string_view p) {
      return vesk::git::parse_repository_root_url(p).has_value();
    };
    install_document_routes(door->handlers, config, std::move(metrics));
    served.emplace(door, 2);
    port = served->port;
  }

  bhttp::response<bhttp::string_body> request(bhttp::verb method, std::string target,
                                              std::vector<std::pair<bhttp::field, std::string>> headers = {}) {
    asio::io_context client;
    beast::tcp_stream stream(client);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "relay.example");
    for (auto& [name, value] : headers) req.set(name, value);
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    return res;
  }
};

std::vector<std::string> header_names(const bhttp::fields& f) {
  std::vector<std::string> out;
  for (const auto& h : f) out.push_back(std::string(h.name_string()));
  return out;
}

// The five common headers first, then exactly `added` (Content-Length is
// the transport's own).
void expect_headers(const bhttp::response<bhttp::string_body>& res, std::vector<std::string> added) {
  std::vector<std::string> want = {"Server", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                   "Access-Control-Allow-Headers", "Access-Control-Expose-Headers"};
  want.insert(want.end(), added.begin(), added.end());
  auto names = header_names(res.base());
  std::erase(names, "Content-Length");
  EXPECT_EQ(names, want);
  EXPECT_EQ(res[bhttp::field::server], "vesk-quorl");
}

}  // namespace

TEST(DocumentRoutes, DocumentsPagesAndIcon) {
  TempDir git;
  auto config = base_config();
  config.git_data_path = git.path.string();
  const std::string npub = vesk::config::testing::npub(1);
  fs::create_directories(git.path / npub / "tools.git");
  Server server(config, std::nullopt);

  auto landing = server.request(bhttp::verb::get, "/");
  EXPECT_EQ(landing.result(), bhttp::status::ok);
  expect_headers(landing, {"Content-Type"});
  EXPECT_EQ(landing[bhttp::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(landing.body(), landing::get_html(config));

  // The NIP-11 request wins over the upgrade headers it also carries.
  auto nip11 = server.request(bhttp::verb::get, "/",
                              {{bhttp::field::accept, "application/nostr+json"},
                               {bhttp::field::connection, "Upgrade"},
                               {bhttp::field::upgrade, "websocket"}});
  EXPECT_EQ(nip11.result(), bhttp::status::ok);
  expect_headers(nip11, {"Content-Type"});
  EXPECT_EQ(nip11[bhttp::field::content_type], "application/nostr+json");
  EXPECT_EQ(nip11.body(), *nip11::RelayInformationDocument::from_config(config).to_json());

  auto nip05 = server.request(bhttp::verb::get, "/.well-known/nostr.json");
  EXPECT_EQ(nip05.result(), bhttp::status::ok);
  expect_headers(nip05, {"Content-Type"});
  EXPECT_EQ(nip05[bhttp::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(nip05.body(), std::string(R"({"names":{"_":")") + documents_test::kOwnerPubkeyHex + "\"}}");

  auto icon = server.request(bhttp::verb::get, "/icon.png");
  EXPECT_EQ(icon.result(), bhttp::status::ok);
  expect_headers(icon, {"Content-Type", "Cache-Control"});
  EXPECT_EQ(icon[bhttp::field::content_type], "image/png");
  EXPECT_EQ(icon[bhttp::field::cache_control], "public, max-age=86400");
  const std::string& png = icon.body();
  ASSERT_EQ(png.size(), 8880u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // 512 by 512, 8 bits, colour type 6 (RGBA).
  EXPECT_EQ(png.substr(16, 10), std::string("\0\0\x02\0\0\0\x02\0\x08\x06", 10));

  auto repo = server.request(bhttp::verb::get, "/" + npub + "/tools.git");
  EXPECT_EQ(repo.result(), bhttp::status::ok);
  expect_headers(repo, {"Content-Type"});
  EXPECT_EQ(repo.body(), landing::get_repo_html(config, npub, "tools"));

  auto missing = server.request(bhttp::verb::get, "/" + npub + "/gone.git");
  EXPECT_EQ(missing.result(), bhttp::status::not_found);
  EXPECT_EQ(missing[bhttp::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(missing.body(), landing::get_404_html(config, npub, "gone"));

  // Removed after the server started: looked up per request.
  fs::remove_all(git.path / npub / "tools.git");
  EXPECT_EQ(server.request(bhttp::verb::get, "/" + npub + "/tools.git").result(), bhttp::status::not_found);

  for (const std::string& path : std::vector<std::string>{"/nope", "/prs/" + npub + "/tools.git", "/metricsx"}) {
    auto other = server.request(bhttp::verb::get, path);
    EXPECT_EQ(other.result(), bhttp::status::not_found) << path;
    EXPECT_EQ(other[bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(other.body(), landing::get_generic_404_html(config, path)) << path;
  }

  // Metrics are off in this server.
  auto metrics = server.request(bhttp::verb::get, "/metrics");
  EXPECT_EQ(metrics.result(), bhttp::status::not_found);
  expect_headers(metrics, {});
  EXPECT_EQ(metrics.body(), "Metrics disabled");
}

TEST(DocumentRoutes, BelowABasePath) {
  auto config = base_config();
  config.base_path = "/relay";
  Server server(config, std::nullopt);

  auto outside = server.request(bhttp::verb::get, "/elsewhere");
  EXPECT_EQ(outside.result(), bhttp::status::not_found);
  EXPECT_EQ(outside.body(), landing::get_generic_404_html(config, "/elsewhere"));

  for (const char* path : {"/relay", "/relay/"}) {
    auto landing = server.request(bhttp::verb::get, path);
    EXPECT_EQ(landing.result(), bhttp::status::ok) << path;
    EXPECT_EQ(landing.body(), landing::get_html(config)) << path;
  }
  // The identity document lives only at the root of a domain.
  auto well_known = server.request(bhttp::verb::get, "/relay/.well-known/nostr.json");
  EXPECT_EQ(well_known.result(), bhttp::status::not_found);
  EXPECT_NE(well_known.body().find("Page Not Found"), std::string::npos);

  EXPECT_EQ(server.request(bhttp::verb::get, "/relay/icon.png").body().size(), 8880u);
}

TEST(DocumentRoutes, FailuresAreAnswers) {
  auto config = base_config();
  config.relay_owner_nsec.reset();
  vesk::metrics::Registry reg;
  Server server(config, vesk::metrics::Metrics::create_in(reg, 10, std::nullopt));

  auto nip05 = server.request(bhttp::verb::get, "/.well-known/nostr.json");
  EXPECT_EQ(nip05.result(), bhttp::status::internal_server_error);
  expect_headers(nip05, {});
  EXPECT_EQ(nip05.body(), "Failed to build NIP-05 document");

  // Without the owner key the information document still answers.
  auto nip11 = server.request(bhttp::verb::get, "/", {{bhttp::field::accept, "application/json, application/nostr+json"}});
  EXPECT_EQ(nip11.result(), bhttp::status::ok);
  EXPECT_EQ(nip11.body().find("pubkey"), std::string::npos);

  for (auto method : {bhttp::verb::get, bhttp::verb::post}) {
    auto metrics = server.request(method, "/metrics");
    EXPECT_EQ(metrics.result(), bhttp::status::ok);
    expect_headers(metrics, {"Content-Type"});
    EXPECT_EQ(metrics[bhttp::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics.body().find("vesk_"), std::string::npos);
  }
}
