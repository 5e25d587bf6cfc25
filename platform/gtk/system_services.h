// Process helpers of system_services.cpp that tests reach directly.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace plumora::gtk {

// Where a program name leads, as a Windows launch finds it: a name with a folder part as it
// stands; a bare name in the executable's own folder first, then in each PATH entry.
std::optional<std::filesystem::path> resolve_program(std::string_view program,
                                                     const std::filesystem::path& own_folder,
                                                     std::string_view search_path);

}  // namespace plumora::gtk
