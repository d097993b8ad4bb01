#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made with
// the openssl command in a temporary directory.
#include <boost/asio/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace pool_test {

struct TestPki {
  std::string ca_pem;
  std::shared_ptr<boost::asio::ssl::context> server;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty optional-like: server is null when openssl failed.
inline TestPki make_test_pki() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("pool-pki-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const std::string script =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=pool test CA' >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext >/dev/null 2>&1";
  TestPki pki;
  if (std::system(script.c_str()) != 0) return pki;
  pki.ca_pem = read_all(dir / "ca.pem");
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file((dir / "server.pem").string());
  ctx->use_private_key_file((dir / "server.key").string(), boost::asio::ssl::context::pem);
  pki.server = ctx;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return pki;
}

}  // namespace pool_test
