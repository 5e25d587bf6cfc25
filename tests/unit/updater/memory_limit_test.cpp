// The update path under an address-space limit (ulimit -v in a shell of the test's own): a
// body without end, or one far longer than it says, ends that update with its console line and
// its dialog, and the process goes on: the next update in it succeeds.
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/unit/updater/support.h"
#include "updater/check.h"
#include "updater/installer.h"
#include "updater/portable.h"
#include "updater/release.h"

namespace plumora {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr const char* LIMITED_ENV = "PLUMORA_UNDER_MEMORY_LIMIT";
constexpr uint64_t MiB = 1ull << 20;

// The cases below, each run alone in a child of this test executable.
class UnderMemoryLimit : public testing::UpdateTest {
 protected:
  // The server only in the child that runs the cases.
  static void SetUpTestSuite() {
    if (std::getenv(LIMITED_ENV)) UpdateTest::SetUpTestSuite();
  }

  void SetUp() override {
    if (!std::getenv(LIMITED_ENV)) GTEST_SKIP() << "run by MemoryLimit.UpdatesEndWithinIt";
    make_app(dir.path / "plumora-desktop",
             testing::updater_settings(server->url("/PlumoraAPP/latest.json")), temp.path);
    answer(true);
    sources = {server->url("/PlumoraAPP/portable-latest.json"), testing::pubkey_base64()};
    zip = testing::make_zip(work, {{"App.exe", "#!/bin/sh\necho new\n"}});
    signature = signature_of(zip);
    for (const char* platform : {"windows-x86_64", "linux-x86_64"}) {
      json manifest = {
          {"version", "1.2.3"},
          {"platforms",
           {{platform, {{"url", server->url("/pkg.zip")}, {"signature", signature}}}}}};
      server->route(platform == std::string("windows-x86_64") ? "/PlumoraAPP/portable-latest.json"
                                                              : "/PlumoraAPP/latest.json",
                    {{"body", manifest.dump()}});
    }
  }

  // The package route answers with a body of this many MiB of one byte, sent again and again.
  void serve_endless(json route) {
    route["body"] = std::string(MiB, 'z');
    route["chunk_size"] = MiB;
    server->route("/pkg.zip", route);
  }

  // The next update, with a good package, goes through to its end.
  void expect_next_update_succeeds() {
    server->route("/pkg.zip", {{"body_file", server->file("good.zip", zip).string()}});
    run_portable_update(app, false, sources);
    EXPECT_EQ(desktop.exit_code(), 0) << desktop.stdout_text();
  }

  std::string last_dialog() const {
    return desktop.dialogs().empty() ? "" : desktop.dialogs().back().text;
  }

  TempDir dir;
  TempDir temp;
  PortableSources sources;
  std::string zip;
  std::string signature;
};

TEST_F(UnderMemoryLimit, EndlessChunkedBodyRunsOutOfMemory) {
  // The limit leaves far less than the package cap: the growing buffer cannot be had.
  serve_endless({{"length", "chunked"}, {"repeat", -1}});
  run_portable_update(app, false, sources);
  std::string out = desktop.stdout_text();
  EXPECT_NE(out.find("[updater] 便携版更新失败: 内存不足，无法完成更新\n"), std::string::npos)
      << out;
  EXPECT_EQ(last_dialog(),
            "检查更新失败：内存不足，无法完成更新\n\n请稍后重试，或到官网重新下载最新版。");
  expect_next_update_succeeds();
}

TEST_F(UnderMemoryLimit, BodyFarLongerThanDeclaredIsReadToItsLength) {
  // Declares 1 MiB and sends without end: only the declared bytes are read, and they are not
  // the signed package.
  serve_endless({{"length", 1 << 20}, {"repeat", -1}});
  run_portable_update(app, false, sources);
  std::string out = desktop.stdout_text();
  EXPECT_NE(out.find("[updater] 便携版更新失败: 更新包签名校验失败: "), std::string::npos) << out;
  expect_next_update_succeeds();
}

TEST_F(UnderMemoryLimit, DeclaredLengthAboveTheCapFailsAtOnce) {
  serve_endless({{"length", 1ll << 40}, {"repeat", -1}});
  run_portable_update(app, false, sources);
  std::string out = desktop.stdout_text();
  EXPECT_NE(out.find("[updater] 便携版更新失败: HTTP request to " + server->url("/pkg.zip") +
                     " failed: the response body is larger than 1073741824 bytes\n"),
            std::string::npos)
      << out;
  expect_next_update_succeeds();
}

TEST_F(UnderMemoryLimit, InstallerModeEndlessBodyRunsOutOfMemory) {
  desktop.script().executable_path = "/proc/plumora-desktop";
  desktop.script().env["PLUMORA_AUTO_INSTALL"] = {EnvValue::State::Value, "1"};
  serve_endless({{"length", "chunked"}, {"repeat", -1}});
  Status checked = check_update(app, true, sources);
  EXPECT_TRUE(checked.ok()) << checked.error().text;
  std::string out = desktop.stdout_text();
  EXPECT_NE(out.find("[updater] 升级失败: 内存不足，无法完成更新\n"), std::string::npos) << out;
  EXPECT_TRUE(last_dialog().starts_with("升级失败：内存不足，无法完成更新\n\n")) << last_dialog();
  auto closes = desktop.operations_of(Op::Close);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].target, "update-progress");
}

std::string shell_quote(const std::string& s) {
  return testing::shell_quote(s);
}

// This process's address space now; the child that runs a case starts out much the same.
uint64_t address_space_mib() {
  std::istringstream status(testing::read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) / 1024;
  }
  return 0;
}

TEST(MemoryLimit, UpdatesEndWithinIt) {
  if (std::getenv(LIMITED_ENV)) GTEST_SKIP();
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of shadow memory: no address-space limit fits it.
  GTEST_SKIP() << "not under the address sanitizer";
#endif
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Room for the server's answers, the threads' stacks and some tens of MiB of package: far
  // below the cap, and reached by an endless body well within the 20 s request timeout even on
  // a loaded machine (one at 5 MiB/s ran out of time, not memory, with room for 256 MiB).
  const uint64_t limit_mib = address_space_mib() + 160;
  for (const char* test :
       {"EndlessChunkedBodyRunsOutOfMemory", "BodyFarLongerThanDeclaredIsReadToItsLength",
        "DeclaredLengthAboveTheCapFailsAtOnce", "InstallerModeEndlessBodyRunsOutOfMemory"}) {
    SCOPED_TRACE(test);
    std::string inner = "ulimit -v " + std::to_string(limit_mib * 1024) + " && exec env " +
                        LIMITED_ENV + "=1 " + shell_quote(self) +
                        " --gtest_filter=UnderMemoryLimit." + test;
    int status = std::system(("sh -c " + shell_quote(inner)).c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace plumora
