// Prints the command grants' URL pattern matcher's answers for a table of patterns and page
// addresses, so that a script can hold them against the reference implementation.
//   urlpattern_matches --build-cases      the build's own patterns and addresses on its domains
//   urlpattern_matches --match FILE       for {"patterns": [...], "addresses": [...]}: one row
//                                         per pattern, null when it does not compile, else one
//                                         true/false per address
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "page_api/command_authority.h"

namespace {

nlohmann::json build_cases() {
  using plumora::DEMO_HOST;
  using plumora::SERVICE_DOMAINS;
  const std::string demo(DEMO_HOST), first(SERVICE_DOMAINS[0]), second(SERVICE_DOMAINS[1]);
  nlohmann::json patterns = nlohmann::json::array();
  for (auto p : plumora::REMOTE_PAGE_PATTERNS) patterns.push_back(std::string(p));
  nlohmann::json addresses = {
      "https://" + demo + "/",
      "https://" + demo + "/new-web/welcome/page?x=1#top",
      "http://" + demo + "/",
      "https://" + demo + ":8443/",
      "https://www." + first + "/new-web/userlogin",
      "https://a.b." + first + "/?q#f",
      "https://" + first + "/",
      "https://" + first + "./",
      "https://www." + first + "./",
      "https://" + second + "/",
      "https://www." + second + "/",
      "https://www." + first + "." + second + "/",
      "https://www." + first + "@evil.test/",
      "https://evil.test\\@www." + first + "/",
      "https://x" + first + "/",
      // A NUL in the host is refused, not taken for the end of the host.
      "https://www." + first + std::string(1, '\0') + ".evil.test/",
      "https://www." + first + "%00.evil.test/",
  };
  return {{"patterns", patterns}, {"addresses", addresses}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--build-cases" && argc == 2) {
    std::cout << build_cases().dump() << "\n";
    return 0;
  }
  if (mode != "--match" || argc != 3) {
    std::cerr << "usage: urlpattern_matches --build-cases | --match FILE\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  auto cases = nlohmann::json::parse(in, nullptr, false);
  if (cases.is_discarded()) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& text : cases.at("patterns")) {
    auto pattern = plumora::UrlPattern::parse(text.get<std::string>());
    if (!pattern) {
      rows.push_back(nullptr);
      continue;
    }
    nlohmann::json row = nlohmann::json::array();
    for (const auto& address : cases.at("addresses"))
      row.push_back(pattern->matches(address.get<std::string>()));
    rows.push_back(row);
  }
  std::cout << rows.dump() << "\n";
  return 0;
}
