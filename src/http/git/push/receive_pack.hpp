#pragma once
// One push: the POST of a git client to a repository's git-receive-pack URL,
// after the git route has enforced private mode, taken the repository's read
// lock and undone gzip. Takes the family write lease, reads the view's refs,
// prepares the plan, asks the push authorization, refuses with one "ERR"
// pkt-line or starts git receive-pack and hands it to the output task,
// returning at once a response that the task fills.
//
// Lock order: repository read lock (route), family write lease, ref locks.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "src/http/git/git_route.hpp"
#include "src/http/git/push/receive_pack_services.hpp"
#include "src/http/git/upload_pack.hpp"

namespace vesk::git::handlers {

boost::asio::awaitable<HandlerResult> handle_receive_pack(http::ReceivePackRequest request,
                                                          std::shared_ptr<const ReceivePackServices> services);

// The push side of the git route (GitRouteContext::receive_pack).
http::ReceivePackHandler make_receive_pack_handler(ReceivePackServices services);

}  // namespace vesk::git::handlers
