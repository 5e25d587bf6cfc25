/*
 * Defines the built-in script text by including its file at compile time.
 */
#include "shell/session_mirror.h"

namespace plumora {

const std::string_view SESSION_MIRROR_SCRIPT =
#include "shell/session_mirror_script.inc"
    ;

}  // namespace plumora
