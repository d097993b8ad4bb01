#pragma once
// The NIP-77 sessions of one connection: each NEG-OPEN starts a responder
// over the items its filter selects; NEG-MSG continues it.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/relay/limits.hpp"

namespace platform::negentropy {
class ServerSession;
}

namespace platform::relay {

class NegentropySessions {
 public:
  explicit NegentropySessions(const RelayLimits& limits);
  ~NegentropySessions();

  // False when another session would pass the per-connection limit (an
  // open session of the same id is replaced and does not count).
  bool can_open(const std::string& id) const;
  // The NEG-MSG or NEG-ERR to send.
  std::string open(const std::string& id, const std::vector<corvex::NegentropyItem>& items,
                   std::string_view initial_hex);
  std::string message(const std::string& id, std::string_view hex);
  void close(const std::string& id);

 private:
  std::size_t max_sessions_;
  std::size_t max_items_;
  std::map<std::string, std::unique_ptr<negentropy::ServerSession>> sessions_;
};

}  // namespace platform::relay
