// The initialization script of the main window: session mirror, login skip, same-window links.
#pragma once

#include <string_view>

namespace plumora {

// The text of shell/session_mirror.js, built in.
extern const std::string_view SESSION_MIRROR_SCRIPT;

}  // namespace plumora
