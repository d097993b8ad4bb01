#pragma once
// The push side as the server runs it: authorization against the event
// database and purgatory, the no-op rewrite of applied updates, and the
// promotion pass over what the pushed objects complete.
#include "src/http/git/push/receive_pack_services.hpp"
#include "src/promotion/promotion.hpp"

namespace vesk::git::handlers {

// `env` carries the event database, purgatory, the broadcast and the
// promotion hooks of one server; copies share purgatory's maps.
ReceivePackServices standard_receive_pack_services(git::sync::PromotionEnv env);

}  // namespace vesk::git::handlers
