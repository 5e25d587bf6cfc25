// Runs the portable update's manifest fetch, download, signature check and extraction against
// a manifest address and prints one JSON line: seconds taken, bytes and the peak resident size.
// Usage: update_bench MANIFEST_URL PUBKEY_BASE64
//        update_bench --touch BYTES   (seconds to fill that much fresh memory, for comparison)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/memory/memory_desktop.h"
#include "updater/portable.h"

// Runs the portable update's steps one after another against a real manifest and key, with an
// application handle from memory::MemoryDesktop so that the progress reporter has a clock. The
// clock starts before the HTTP client is made, so download_s also covers making the client and
// fetching the manifest. verify_s and extract_s are the gaps between the later checkpoints. A
// failing step prints its error text and exits with 1; a wrong argument count exits with 2.
int main(int argc, char** argv) {
  using namespace plumora;
  if (argc == 3 && std::strcmp(argv[1], "--touch") == 0) {
    auto start = std::chrono::steady_clock::now();
    // The string constructor writes every byte, so the time includes touching the fresh pages.
    // strtoull gives 0 for text that is not a number, which times an empty string.
    std::string block(std::strtoull(argv[2], nullptr, 10), '\x01');
    auto end = std::chrono::steady_clock::now();
    // Adding block[0] * 0.0 reads the block after the clock stops without changing the printed
    // number.
    std::printf("%.6f\n", std::chrono::duration<double>(end - start).count() + block[0] * 0.0);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_bench MANIFEST_URL PUBKEY_BASE64\n");
    return 2;
  }
  memory::MemoryDesktop desktop;
  ApplicationHandle app = desktop.make_app(ApplicationContext{});
  auto start = std::chrono::steady_clock::now();
  auto client = make_http_client(PORTABLE_REQUEST_TIMEOUT);
  if (!client) return std::fprintf(stderr, "%s\n", client.error().text.c_str()), 1;
  auto release = fetch_portable_release(*client, argv[1]);
  if (!release) return std::fprintf(stderr, "%s\n", release.error().text.c_str()), 1;
  // No page window is given, so the reporter still throttles but nothing is shown.
  ProgressReporter reporter = make_progress_reporter(app, std::nullopt);
  auto package = download_package(*client, release->url, reporter);
  if (!package) return std::fprintf(stderr, "%s\n", package.error().text.c_str()), 1;
  auto downloaded = std::chrono::steady_clock::now();
  if (auto status = verify_package(argv[2], release->signature, *package); !status.ok()) {
    return std::fprintf(stderr, "%s\n", status.error().text.c_str()), 1;
  }
  auto verified = std::chrono::steady_clock::now();
  auto exe = extract_executable(package->bytes);
  if (!exe) return std::fprintf(stderr, "%s\n", exe.error().text.c_str()), 1;
  auto done = std::chrono::steady_clock::now();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  // peak_rss_bytes multiplies ru_maxrss by 1024, treating it as kilobytes, the unit Linux reports.
  nlohmann::json report = {
      {"download_s", seconds(start, downloaded)},
      {"verify_s", seconds(downloaded, verified)},
      {"extract_s", seconds(verified, done)},
      {"total_s", seconds(start, done)},
      {"package_bytes", package->bytes.size()},
      {"exe_bytes", exe->size()},
      {"peak_rss_bytes", static_cast<uint64_t>(usage.ru_maxrss) * 1024},
  };
  std::printf("%s\n", report.dump().c_str());
  return 0;
}
