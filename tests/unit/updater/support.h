// Shared pieces of the updater tests: an application on the in-memory desktop, update packages
// made by the real zip and minisign tools, and the update server.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/semver.h"
#include "platform/application.h"
#include "platform/memory/memory_desktop.h"
#include "tests/fixtures/update_server/update_server.h"

namespace plumora {
// What the in-memory desktop recorded, in the tests' short form: Op::Navigate.
using Op = memory::OperationKind;
}  // namespace plumora

namespace plumora::testing {

inline const std::string KEYS_DIR = std::string(PLUMORA_SOURCE_DIR) + "/tests/fixtures/keys/";

inline std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Base64 of a key file, the form the settings carry.
inline std::string pubkey_base64(const std::string& name = "test.pub") {
  return to_base64(read_file(KEYS_DIR + name));
}

inline void run_tool(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A zip made by the zip tool from (name, content) pairs in that order. A name ending in "/"
// becomes a folder entry.
inline std::string make_zip(const TempDir& dir,
                            const std::vector<std::pair<std::string, std::string>>& entries,
                            bool stored = false) {
  auto stage = dir.path / "stage";
  std::filesystem::remove_all(stage);
  std::filesystem::create_directories(stage);
  std::string names;
  for (const auto& [name, content] : entries) {
    auto p = stage / name;
    if (name.ends_with("/")) {
      std::filesystem::create_directories(p);
      names += " " + shell_quote(name.substr(0, name.size() - 1));
    } else {
      std::filesystem::create_directories(p.parent_path());
      write_file(p, content);
      names += " " + shell_quote(name);
    }
  }
  auto zip = dir.path / "package.zip";
  std::filesystem::remove(zip);
  run_tool("cd " + shell_quote(stage.string()) + " && zip -q -X -D " + (stored ? "-0 " : "") +
           shell_quote(zip.string()) + names);
  return read_file(zip);
}

// The text of a minisign signature file for bytes, by the minisign tool.
inline std::string minisign_text(const TempDir& dir, const std::string& bytes,
                                 const std::string& key = "test.key", bool legacy = false) {
  auto file = dir.path / "signed.bin";
  auto sig = dir.path / "signed.bin.minisig";
  write_file(file, bytes);
  run_tool("minisign -S -s " + shell_quote(KEYS_DIR + key) + " -m " + shell_quote(file.string()) +
           " -x " + shell_quote(sig.string()) + (legacy ? " -l" : ""));
  return read_file(sig);
}

inline ApplicationContext updater_context(nlohmann::json updater_settings) {
  ApplicationContext context;
  context.config.product_name = "PlumoraOrvane";
  context.config.version_text = "0.2.15";
  context.config.identifier = "com.plumora.desktop";
  context.package_info.version = *parse_semantic_version("0.2.15");
  context.config.component_settings["updater"] = std::move(updater_settings);
  return context;
}

inline nlohmann::json updater_settings(const std::string& endpoint, bool insecure = true) {
  return {{"dangerousInsecureTransportProtocol", insecure},
          {"endpoints", {endpoint}},
          {"pubkey", pubkey_base64()}};
}

// The set-up the update tests share: one update server for the whole suite (starting Python is
// the slow part), an application on the in-memory desktop, and a scratch folder for packages.
class UpdateTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<UpdateServer> server;
  static void SetUpTestSuite() { server = std::make_unique<UpdateServer>(); }
  static void TearDownTestSuite() { server.reset(); }

  memory::MemoryDesktop desktop;
  ApplicationHandle app;
  TempDir work;

  // The application with these updater settings, its program at `executable` (a folder that
  // cannot be written means installer mode) and its temp folder at `temp` (empty: the desktop's
  // own).
  void make_app(const std::filesystem::path& executable, nlohmann::json settings,
                const std::filesystem::path& temp = {}) {
    desktop.script().executable_path = executable;
    if (!temp.empty()) desktop.script().temp_dir = temp;
    app = desktop.make_app(updater_context(std::move(settings)));
  }

  // Every dialog that asks is answered so.
  void answer(bool yes) {
    desktop.script().dialog_answer = [yes](const MessageDialog&) { return yes; };
  }

  // The base64 of the bytes' minisign signature, as a manifest carries it.
  std::string signature_of(const std::string& bytes, const std::string& key = "test.key") {
    return to_base64(minisign_text(work, bytes, key));
  }
};

// The scripts run in a window, in order.
inline std::vector<std::string> scripts_in(const memory::MemoryDesktop& desktop,
                                           const std::string& label) {
  std::vector<std::string> out;
  for (const auto& op : desktop.operations_of(Op::Script)) {
    if (op.target == label) out.push_back(op.detail);
  }
  return out;
}

}  // namespace plumora::testing
