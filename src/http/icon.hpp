#pragma once
#include <string_view>

namespace vesk::http {

// The relay icon served at "/icon.png" (512 by 512 RGBA PNG).
std::string_view icon_png();

}  // namespace vesk::http
