// Standard base64 ("+" and "/", "=" padding required), decoded by libsodium.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace plumora {

// The decoded bytes; the error says where the text stops being base64.
Result<std::string> decode_base64(std::string_view text);

}  // namespace plumora
