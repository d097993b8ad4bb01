/*
 * Turns each HTTP request into one run of git and relays its answer. The constructor binds the
 * listener and starts the accept loop, which hands each socket to serve() on its own thread. There
 * the request is read whole, its parts become CGI environment variables, and its body goes to
 * git's standard input while git's output is rewritten into an HTTP response. All socket calls
 * block, so the io_context is never run.
 */
#pragma once
// A minimal CGI server for `git http-backend` on loopback, the reference the
// git benchmarks compare our route against: one thread per connection, one
// request per connection, the CGI output streamed back as it comes.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process/spawn.hpp"

namespace vesk::bench {

class CgiBackend {
 public:
  explicit CgiBackend(std::filesystem::path root)
      : root_(std::move(root)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Port 0 let the kernel pick a free port, so the real number is read back here for callers to
    // build their URLs.
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~CgiBackend() {
    // The order matters: the flag is set first, then the shutdown wakes an accept() that is
    // blocking, so that join() can return.
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  unsigned short port = 0;

 private:
  using tcp = boost::asio::ip::tcp;

  void accept_loop() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::thread([this, s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
    }
  }

  void serve(tcp::socket sock) {
    namespace bhttp = boost::beast::http;
    namespace pp = platform::process;
    boost::beast::flat_buffer buf;
    bhttp::request_parser<bhttp::string_body> parser;
    // Beast's default limit for a request body is 1 MiB, which a pushed pack easily exceeds.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    bhttp::read(sock, buf, parser, ec);
    if (ec) return;
    auto req = parser.release();
    std::string target(req.target());
    auto q = target.find('?');
    pp::Command cmd("git", {"http-backend"});
    cmd.stdin_mode = pp::Stdio::Pipe;
    cmd.stderr_mode = pp::Stdio::Null;
    cmd.env("GIT_PROJECT_ROOT", root_.string()).env("GIT_HTTP_EXPORT_ALL", "1");
    // "/a/b.git/info/refs?x=1" gives the path "/a/b.git/info/refs" and the query "x=1"; without a
    // '?', q is npos and the path is the whole target.
    cmd.env("PATH_INFO", target.substr(0, q)).env("QUERY_STRING", q == std::string::npos ? "" : target.substr(q + 1));
    cmd.env("REQUEST_METHOD", std::string(req.method_string()));
    cmd.env("CONTENT_TYPE", std::string(req[bhttp::field::content_type]));
    cmd.env("CONTENT_LENGTH", std::to_string(req.body().size())).env("REMOTE_ADDR", "127.0.0.1");
    if (auto gp = req.find("Git-Protocol"); gp != req.end()) cmd.env("GIT_PROTOCOL", std::string(gp->value()));
    if (auto ce = req.find(bhttp::field::content_encoding); ce != req.end())
      cmd.env("HTTP_CONTENT_ENCODING", std::string(ce->value()));
    auto child = pp::spawn(cmd);
    if (!child) return;
    // Fed from a second thread because git may write output before it has read all its input; one
    // thread doing both could block on two full pipes. Closing fd gives git its end of input.
    std::thread writer([fd = child->stdin_fd.release(), body = std::move(req.body())] {
      std::size_t off = 0;
      while (off < body.size()) {
        auto n = ::write(fd, body.data() + off, body.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    std::string head;
    std::array<char, 65536> chunk;
    std::size_t end = std::string::npos;
    // A read may run past the blank line, so head can already hold the first body bytes; they are
    // sent on with the header.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::read(child->stdout_fd.get(), chunk.data(), chunk.size());
      if (n <= 0) break;
      head.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (end != std::string::npos) {
      std::string status = "200 OK";
      std::string fields;
      std::istringstream hs(head.substr(0, end));
      std::string line;
      while (std::getline(hs, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // CGI reports the status as a header field: "Status: 404 Not Found" becomes "404 Not
        // Found" in the status line, and without one 200 OK stands.
        if (line.starts_with("Status: ")) status = line.substr(8);
        else if (!line.empty()) fields += line + "\r\n";
      }
      std::string out = "HTTP/1.1 " + status + "\r\n" + fields + "Connection: close\r\n\r\n" + head.substr(end + 4);
      boost::asio::write(sock, boost::asio::buffer(out), ec);
      while (!ec) {
        auto n = ::read(child->stdout_fd.get(), chunk.data(), chunk.size());
        if (n <= 0) break;
        boost::asio::write(sock, boost::asio::buffer(chunk.data(), static_cast<std::size_t>(n)), ec);
      }
    }
    writer.join();
    int st = 0;
    ::waitpid(child->pid, &st, 0);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::filesystem::path root_;
  // Declared before acceptor_, which is constructed from it.
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace vesk::bench
