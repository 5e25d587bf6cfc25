// The service's addresses and the update key, as the build settings fixed them. Every text is a
// compile-time constant made from the generated build_settings.h.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "config/build_settings.h"
#include "lib/url.h"
#include "page_api/local_origin.h"

namespace plumora {

namespace settings_detail {

constexpr std::size_t length(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// A NUL-terminated text joined at compile time.
template <std::size_t N>
struct JoinedText {
  char chars[N + 1] = {};
  constexpr std::string_view view() const { return {chars, N}; }
};

template <std::size_t N, class... Parts>
constexpr JoinedText<N> join(Parts... parts) {
  JoinedText<N> out;
  std::size_t at = 0;
  for (const char* part : {parts...}) {
    for (std::size_t i = 0; part[i] != '\0'; ++i) out.chars[at++] = part[i];
  }
  return out;
}

template <class... Parts>
constexpr std::size_t total_length(Parts... parts) {
  return (length(parts) + ...);
}

// The host of "scheme://host[:port]".
constexpr std::string_view origin_host(std::string_view origin) {
  std::size_t start = origin.find("://");
  std::string_view rest = start == std::string_view::npos ? origin : origin.substr(start + 3);
  return rest.substr(0, rest.find(':'));
}

inline constexpr const char* START_PATH = "/new-web/userlogin";
inline constexpr const char* PORTABLE_MANIFEST_PATH = "/PlumoraAPP/portable-latest.json";
inline constexpr const char* INSTALLER_MANIFEST_PATH = "/PlumoraAPP/latest.json";

inline constexpr auto START_URL_TEXT =
    join<total_length(build_settings::FRONTEND_ORIGIN, START_PATH)>(build_settings::FRONTEND_ORIGIN,
                                                                    START_PATH);
inline constexpr auto PORTABLE_MANIFEST_TEXT =
    join<total_length("http://", build_settings::UPDATE_HOST, PORTABLE_MANIFEST_PATH)>(
        "http://", build_settings::UPDATE_HOST, PORTABLE_MANIFEST_PATH);
inline constexpr auto INSTALLER_MANIFEST_TEXT =
    join<total_length("http://", build_settings::UPDATE_HOST, INSTALLER_MANIFEST_PATH)>(
        "http://", build_settings::UPDATE_HOST, INSTALLER_MANIFEST_PATH);
inline constexpr auto DEMO_PATTERN_TEXT =
    join<total_length("https://", build_settings::DEMO_HOST, "/*")>(
        "https://", build_settings::DEMO_HOST, "/*");
inline constexpr auto SUBDOMAIN_PATTERN_TEXT =
    join<total_length("https://*.", build_settings::SERVICE_DOMAIN_1, "/*")>(
        "https://*.", build_settings::SERVICE_DOMAIN_1, "/*");

}  // namespace settings_detail

// Scheme, host and optional port of the service's web front-end.
inline constexpr std::string_view FRONTEND_ORIGIN = build_settings::FRONTEND_ORIGIN;
// The main window's start page; the error page returns to the same address.
inline constexpr std::string_view START_URL = settings_detail::START_URL_TEXT.view();
// The service's two registrable domains, in order; the first one carries the command grants.
inline constexpr std::array<std::string_view, 2> SERVICE_DOMAINS = {
    build_settings::SERVICE_DOMAIN_1, build_settings::SERVICE_DOMAIN_2};
static_assert(!host_under_domain(LOCAL_ORIGIN_HOST, SERVICE_DOMAINS[0]) &&
                  !host_under_domain(SERVICE_DOMAINS[0], LOCAL_ORIGIN_HOST) &&
                  !host_under_domain(LOCAL_ORIGIN_HOST, SERVICE_DOMAINS[1]) &&
                  !host_under_domain(SERVICE_DOMAINS[1], LOCAL_ORIGIN_HOST),
              "the local origin host overlaps a service domain");
// Used only by a command grant.
inline constexpr std::string_view DEMO_HOST = build_settings::DEMO_HOST;
// The grants of the service's pages are made for the first domain (REMOTE_PAGE_PATTERNS); the
// configure step refuses other settings with a message, this keeps the code to the same rule.
static_assert(host_under_domain(settings_detail::origin_host(FRONTEND_ORIGIN), SERVICE_DOMAINS[0]),
              "the front-end origin's host is not under the first service domain");
static_assert(host_under_domain(DEMO_HOST, SERVICE_DOMAINS[0]),
              "the demo host is not under the first service domain");
// Host and optional ":port" of the update server.
inline constexpr std::string_view UPDATE_HOST = build_settings::UPDATE_HOST;
inline constexpr std::string_view PORTABLE_MANIFEST_URL =
    settings_detail::PORTABLE_MANIFEST_TEXT.view();
inline constexpr std::string_view INSTALLER_MANIFEST_URL =
    settings_detail::INSTALLER_MANIFEST_TEXT.view();
// Base64 of the minisign public-key file (comment line and key line), 152 characters.
inline constexpr std::string_view UPDATE_PUBKEY = build_settings::UPDATE_PUBKEY;
// The remote pages of "main" that may use the notification commands: the demo host, then every
// subdomain of the first registrable domain.
inline constexpr std::array<std::string_view, 2> REMOTE_PAGE_PATTERNS = {
    settings_detail::DEMO_PATTERN_TEXT.view(), settings_detail::SUBDOMAIN_PATTERN_TEXT.view()};

}  // namespace plumora
