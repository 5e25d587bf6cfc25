// Names for files that come from outside (a server's suggestion, a link, an address): made safe
// to create in a folder, and numbered so that they never take the name of a file already there.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plumora {

// Room left in a 255-byte file name for a number and a temporary neighbour's suffix.
inline constexpr size_t SAFE_FILE_NAME_MAX_BYTES = 200;

// One name within a folder: path separators become "_", control characters and invalid UTF-8
// go, then the leading dots and the surrounding spaces go, and a name longer than max_bytes is
// cut at a character boundary, keeping a short extension. Empty when nothing usable is left;
// the safe name of a safe name is itself.
std::string safe_file_name(std::string_view raw, size_t max_bytes = SAFE_FILE_NAME_MAX_BYTES);

// The last path segment of an http, https or file address, percent-decoded; empty for any
// other address (blob:, data:) and for one that ends with "/".
std::string file_name_from_address(std::string_view address);

// The name a download is saved under: the link's name, else the address's, else "download";
// each made safe first.
std::string download_file_name(std::string_view suggested, std::string_view address);

// "report.pdf" with n = 1 is "report (1).pdf"; n = 0 is the name itself. A name whose only
// dot leads it, or ends it, has no extension.
std::string numbered_file_name(std::string_view name, unsigned n);

// The first of name, "name (1)", "name (2)", ... that taken() says is free; nothing when none
// of the first FREE_FILE_NAME_TRIES is (a folder that cannot be read looks full).
inline constexpr unsigned FREE_FILE_NAME_TRIES = 10000;
std::optional<std::string> free_file_name(std::string_view name,
                                          const std::function<bool(const std::string&)>& taken);

}  // namespace plumora
