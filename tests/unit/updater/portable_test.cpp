// The portable update: manifest rules, version rules, offer, download, verification, unzip and
// the batch file, against a real update server and packages from the real zip and minisign.
#include "updater/portable.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/http.h"
#include "tests/unit/updater/support.h"

namespace plumora {
namespace {

using memory::MemoryDesktop;
using nlohmann::json;
using testing::TempDir;

// Tests the portable mode. The program sits in a writable temporary folder, and each check takes
// its manifest URL and public key from sources. The configured endpoint /x is never served here.
class PortableTest : public testing::UpdateTest {
 protected:
  TempDir dir;  // the program folder
  PortableSources sources;
  // A script header padded with 300000 bytes of 0x7f; it is the program placed in test packages.
  const std::string exe_bytes =
      std::string("#!/bin/sh\necho new version\n") + std::string(300000, '\x7f');

  void SetUp() override {
    make_app(dir.path / "plumora-desktop", testing::updater_settings(server->url("/x")));
    sources =
        PortableSources{server->url("/PlumoraAPP/portable-latest.json"), testing::pubkey_base64()};
  }

  // Offers the version for windows-x86_64 only. The defaults, a relative URL and an empty
  // signature, are overridden wherever a download must get through.
  static json manifest(const std::string& version, const std::string& url = "/pkg.zip",
                       const std::string& signature = "") {
    return {{"version", version},
            {"notes", "修复若干问题"},
            {"pub_date", "2025-01-01T00:00:00Z"},
            {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
  }

  void serve_manifest(const json& m) {
    server->route("/PlumoraAPP/portable-latest.json", {{"body", m.dump()}});
  }

  // Serves a signed package made of the given entries and a manifest for version 1.2.3.
  std::string serve_package(const std::vector<std::pair<std::string, std::string>>& entries,
                            json route = json::object(), const std::string& key = "test.key") {
    // The package is built in work and signed with key, test.key by default. The "another key"
    // case shows that a signature from other.key fails verification against the public key in
    // sources.
    std::string zip = testing::make_zip(work, entries);
    route["body_file"] = server->file("pkg.zip", zip).string();
    server->route("/pkg.zip", route);
    serve_manifest(manifest("1.2.3", server->url("/pkg.zip"), signature_of(zip, key)));
    return zip;
  }

  std::vector<std::string> dialog_texts() const {
    std::vector<std::string> out;
    for (const auto& d : desktop.dialogs()) out.push_back(d.text);
    return out;
  }

  // These are the staged program and the batch file beside the program; neither may exist after a
  // failure.
  bool update_files_exist() const {
    return std::filesystem::exists(dir.path / "plumora_update_new.exe") ||
           std::filesystem::exists(dir.path / "plumora_update.cmd");
  }
};

// Each body breaks a rule, and the expected error is that of the first rule checked. A missing or
// non-string version comes before the platforms, so even a valid entry with version 5 reports the
// version. The checks then run in order: a missing or non-object windows-x86_64 entry, then a
// non-string url, then a non-string signature.
TEST_F(PortableTest, ManifestErrorsInOrder) {
  const std::string entry = R"({"url":"http://h/p.zip","signature":"c2ln"})";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[1,2]", "清单缺少 version"},
      {"\"1.2.3\"", "清单缺少 version"},
      {R"({"platforms":{}})", "清单缺少 version"},
      {R"({"version":5,"platforms":{"windows-x86_64":)" + entry + "}}", "清单缺少 version"},
      {R"({"version":"1.2.3"})", "清单缺少 windows-x86_64 条目（本版本无 Windows 更新）"},
      {R"({"version":"1.2.3","platforms":[]})",
       "清单缺少 windows-x86_64 条目（本版本无 Windows 更新）"},
      {R"({"version":"1.2.3","platforms":{"linux-x86_64":)" + entry + "}}",
       "清单缺少 windows-x86_64 条目（本版本无 Windows 更新）"},
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":"x"}})",
       "清单缺少 windows-x86_64 条目（本版本无 Windows 更新）"},
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{}}})", "清单缺少下载地址"},
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":5,"signature":"s"}}})",
       "清单缺少下载地址"},
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":"u"}}})", "清单缺少签名"},
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":"u","signature":null}}})",
       "清单缺少签名"},
  };
  auto client = make_http_client(PORTABLE_REQUEST_TIMEOUT);
  ASSERT_TRUE(client.ok());
  for (const auto& c : cases) {
    server->route("/m.json", {{"body", c.body}});
    auto got = fetch_portable_release(*client, server->url("/m.json"));
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().text, c.error) << c.body;
  }

  // Text that is not JSON at all gets the parse prefix followed by a non-empty parser message.
  server->route("/m.json", {{"body", "{not json"}});
  auto bad = fetch_portable_release(*client, server->url("/m.json"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text.starts_with("更新清单解析失败: ")) << bad.error().text;
  EXPECT_GT(bad.error().text.size(), std::string("更新清单解析失败: ").size());

  server->route("/m.json", {{"status", 404}});
  auto missing = fetch_portable_release(*client, server->url("/m.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("404"), std::string::npos);

  // Leading "v"s are stripped from version, but min_version is kept as written. Unknown keys, in
  // the entry or at the top level, are ignored, and missing notes become the placeholder text.
  server->route("/m.json", {{"body", R"({"version":"vv1.2.3","min_version":"v0.3.0",
      "platforms":{"windows-x86_64":{"url":"u","signature":"s","extra":1}},"other":true})"}});
  auto good = fetch_portable_release(*client, server->url("/m.json"));
  ASSERT_TRUE(good.ok()) << good.error().text;
  EXPECT_EQ(good->version, "1.2.3");
  EXPECT_EQ(good->min_version, "v0.3.0");
  EXPECT_EQ(good->notes, "（无更新说明）");
}

// The 1048576-byte cap is inclusive: a manifest of exactly that size is read, while one byte more
// is refused, as is an endless chunked body.
TEST_F(PortableTest, ManifestReadIsCapped) {
  auto client = make_http_client(PORTABLE_REQUEST_TIMEOUT);
  ASSERT_TRUE(client.ok());
  const std::string url = server->url("/m.json");
  const std::string too_large =
      "HTTP request to " + url + " failed: the response body is larger than 1048576 bytes";
  // A manifest of exactly the cap, padded with blanks, is read.
  std::string whole = manifest("1.2.3").dump();
  // Pads with spaces to exactly 1 << 20 bytes; for example, a dumped manifest of 200 bytes would
  // get 1048376 spaces.
  whole += std::string((1u << 20) - whole.size(), ' ');
  struct Case {
    const char* name;
    json route;
    bool read;
  } cases[] = {
      {"exactly 1 MiB", {{"body", whole}}, true},
      {"one byte more", {{"body", whole + " "}}, false},
      {"without end",
       {{"body", std::string(65536, ' ')}, {"length", "chunked"}, {"repeat", -1}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("/m.json", c.route);
    auto got = fetch_portable_release(*client, url);
    if (c.read) {
      EXPECT_TRUE(got.ok()) << got.error().text;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, too_large);
    }
  }
  // The check fails like any other failed download: its line and the failure message.
  sources.manifest_url = url;
  run_portable_update(app, false, sources);
  EXPECT_EQ(desktop.stdout_text(), "[updater] 便携版更新失败: " + too_large + "\n");
  ASSERT_EQ(desktop.dialogs().size(), 1u);
  EXPECT_EQ(desktop.dialogs()[0].text,
            "检查更新失败：" + too_large + "\n\n请稍后重试，或到官网重新下载最新版。");
}

// 3000 'x' plus one more character are cut to the first 2000 'x' and an ellipsis. The offer is
// shown even though the run is silent.
TEST_F(PortableTest, LongNotesAreCutForTheDialog) {
  json m = manifest("0.2.16");
  m["notes"] = std::string(3000, 'x') + "尾";
  serve_manifest(m);
  answer(false);
  run_portable_update(app, true, sources);
  ASSERT_EQ(desktop.dialogs().size(), 1u);
  EXPECT_EQ(desktop.dialogs()[0].text, "发现新版本 0.2.16（当前 0.2.15）\n\n" +
                                           std::string(2000, 'x') + "…\n\n是否立即下载并安装？");
}

TEST_F(PortableTest, VersionRulesDecideTheOffer) {
  // A leading space or an upper-case "V" makes the version unparsable, so the console gets the
  // failure line instead of the check line and the dialog is the failure message. A prerelease
  // ranks below its release, so 0.2.15-beta.1 is not newer than 0.2.15. A numeric min_version
  // counts as absent.
  struct Case {
    json version;
    json min_version;    // null: absent
    std::string line;    // the check line's tail after "0.2.15 → "; empty: no line
    std::string dialog;  // the first dialog's text prefix
  } cases[] = {
      {"v1.2.3", nullptr, "1.2.3（min_version=None，强制=false）",
       "发现新版本 1.2.3（当前 0.2.15）"},
      {"vv1.2.3", nullptr, "1.2.3（min_version=None，强制=false）",
       "发现新版本 1.2.3（当前 0.2.15）"},
      {" 1.2.3", nullptr, "", "检查更新失败：远端版本解析失败: "},
      {"V1.2.3", nullptr, "", "检查更新失败：远端版本解析失败: "},
      // A "v" in min_version is not removed, so it does not parse and forces nothing.
      {"0.2.16", "v0.3.0", "0.2.16（min_version=Some(\"v0.3.0\")，强制=false）",
       "发现新版本 0.2.16"},
      {"0.3.0", "0.3.0", "0.3.0（min_version=Some(\"0.3.0\")，强制=true）",
       "当前版本过低，需升级到 0.3.0 后"},
      // Forced though not newer: reinstalls the running version.
      {"0.2.15", "0.3.0", "0.2.15（min_version=Some(\"0.3.0\")，强制=true）",
       "当前版本过低，需升级到 0.2.15 后"},
      {"0.2.15", "0.2.15", "0.2.15（min_version=Some(\"0.2.15\")，强制=false）",
       "当前已是最新版本。"},
      // Build metadata is the last tie-break.
      {"0.2.15+1", nullptr, "0.2.15+1（min_version=None，强制=false）",
       "发现新版本 0.2.15+1（当前 0.2.15）"},
      {"0.2.16-beta.1", nullptr, "0.2.16-beta.1（min_version=None，强制=false）",
       "发现新版本 0.2.16-beta.1"},
      {"0.2.15-beta.1", nullptr, "0.2.15-beta.1（min_version=None，强制=false）",
       "当前已是最新版本。"},
      {"0.2.14", 7, "0.2.14（min_version=None，强制=false）", "当前已是最新版本。"},
  };
  // Every offer is declined, so no case goes on to a download.
  answer(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    // The version is replaced afterward with the case's raw JSON value.
    json m = manifest("x");
    m["version"] = c.version;
    if (!c.min_version.is_null()) m["min_version"] = c.min_version;
    serve_manifest(m);
    // Operations are cleared per case, so the Build check below sees only this case's run.
    desktop.clear_operations();
    size_t dialogs_before = desktop.dialogs().size();
    std::string out_before = desktop.stdout_text();

    run_portable_update(app, false, sources);

    std::string out = desktop.stdout_text().substr(out_before.size());
    if (c.line.empty()) {
      EXPECT_TRUE(out.starts_with("[updater] 便携版更新失败: 远端版本解析失败: ")) << out;
    } else {
      EXPECT_EQ(out, "[updater] 便携版检查：0.2.15 → " + c.line + "\n");
    }
    auto dialogs = desktop.dialogs();
    ASSERT_EQ(dialogs.size(), dialogs_before + 1);
    EXPECT_TRUE(dialogs.back().text.starts_with(c.dialog)) << dialogs.back().text;
    EXPECT_TRUE(desktop.operations_of(Op::Build).empty()) << "declined: no progress window";
  }
  EXPECT_FALSE(update_files_exist());
}

// Each case runs twice, first not silent and then silent. A silent run shows only offers, plain or
// forced, while the up-to-date and failure messages appear only when not silent.
TEST_F(PortableTest, SilentShowsOnlyOffers) {
  struct Case {
    std::function<void()> serve;
    bool silent_dialog;  // shown when silent
  };
  std::vector<std::pair<const char*, Case>> cases = {
      {"no update (up-to-date message)", {[&] { serve_manifest(manifest("0.2.15")); }, false}},
      {"update (offer)", {[&] { serve_manifest(manifest("0.2.16")); }, true}},
      {"forced (forced-update offer)",
       {[&] {
          auto m = manifest("0.2.16");
          m["min_version"] = "0.2.16";
          serve_manifest(m);
        },
        true}},
      {"failure (failure message)",
       {[&] {
          server->route("/PlumoraAPP/portable-latest.json", {{"status", 500}});
        },
        false}},
  };
  // The offers are declined, so no case goes on to a download.
  answer(false);
  for (auto& [name, c] : cases) {
    for (bool silent : {false, true}) {
      SCOPED_TRACE(std::string(name) + (silent ? " silent" : ""));
      c.serve();
      size_t before = desktop.dialogs().size();
      run_portable_update(app, silent, sources);
      EXPECT_EQ(desktop.dialogs().size() - before, (!silent || c.silent_dialog) ? 1u : 0u);
    }
  }
  // Silent or not, every check wrote its console line.
  EXPECT_NE(desktop.stdout_text().find("[updater] 便携版更新失败: HTTP status"), std::string::npos);
}

TEST_F(PortableTest, MissingNotesShowPlaceholder) {
  json m = manifest("0.2.16");
  m.erase("notes");
  serve_manifest(m);
  answer(false);
  run_portable_update(app, true, sources);
  ASSERT_EQ(desktop.dialogs().size(), 1u);
  EXPECT_EQ(desktop.dialogs()[0].text,
            "发现新版本 0.2.16（当前 0.2.15）\n\n（无更新说明）\n\n是否立即下载并安装？");
}

// App.EXE comes after readme.txt in the package and is still the entry taken, since the extension
// is matched without regard to case.
TEST_F(PortableTest, AcceptedUpdateReplacesTheExecutable) {
  serve_package({{"readme.txt", "read me"}, {"App.EXE", exe_bytes}});
  // On this 1920×1080 monitor at scale 1.5, the progress window is expected at (615, 345).
  desktop.script().monitor = MonitorGeometry{0, 0, 1920, 1080, 1.5};
  answer(true);

  run_portable_update(app, false, sources);

  EXPECT_EQ(desktop.stdout_text(),
            "[updater] 便携版检查：0.2.15 → 1.2.3（min_version=None，强制=false）\n"
            "[updater] 便携版升级完成，即将重启…\n");
  EXPECT_EQ(desktop.exit_code(), 0);
  auto window = desktop.window("update-progress");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.title, "正在下载更新 1.2.3");
  EXPECT_EQ(window->position, std::make_pair(615, 345));

  auto scripts = testing::scripts_in(desktop, "update-progress");
  ASSERT_GE(scripts.size(), 2u);
  EXPECT_TRUE(scripts.front().starts_with("window.setProgress(")) << scripts.front();
  // The first progress script carries the package's full size as its total: the size of the
  // package.zip that make_zip left in work.
  EXPECT_NE(scripts.front().find(
                ", " + std::to_string(testing::read_file(work.path / "package.zip").size()) + ");"),
            std::string::npos);
  EXPECT_EQ(scripts.back(), "window.setInstalling();");

  auto new_exe = dir.path / "plumora_update_new.exe";
  EXPECT_EQ(testing::read_file(new_exe), exe_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(new_exe.c_str(), &st), 0);
  // The staged program gets mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const std::string d = dir.path.string();
  // The batch file, with CRLF line ends, switches to UTF-8 and waits briefly through ping. It then
  // moves the staged program over the running one, starts it, and deletes itself.
  EXPECT_EQ(testing::read_file(dir.path / "plumora_update.cmd"),
            "@echo off & chcp 65001 >nul\r\n"
            "ping -n 2 127.0.0.1 >nul\r\n"
            "move /y \"" +
                d + "/plumora_update_new.exe\" \"" + d +
                "/plumora-desktop\"\r\n"
                "start \"\" \"" +
                d +
                "/plumora-desktop\"\r\n"
                "del \"%~f0\"\r\n");
  auto processes = desktop.processes();
  ASSERT_EQ(processes.size(), 1u);
  // The batch file is started through cmd /C with its own path and the creation flags expected
  // here.
  EXPECT_EQ(processes[0].program, "cmd");
  EXPECT_EQ(processes[0].args, (std::vector<std::string>{"/C", d + "/plumora_update.cmd"}));
  EXPECT_EQ(processes[0].creation_flags, 0x08000000u);

  // The exit comes after the batch file has been started.
  auto ops = desktop.operations();
  auto start_at =
      std::find_if(ops.begin(), ops.end(), [](auto& o) { return o.kind == Op::StartProcess; });
  auto exit_at = std::find_if(ops.begin(), ops.end(), [](auto& o) { return o.kind == Op::Exit; });
  EXPECT_LT(start_at, exit_at);
}

// Staging files that updates cut off left beside the program go when an update starts, even one
// that finds nothing to install; one a running update holds, fresh ones and other files stay.
TEST_F(PortableTest, AnUpdateStartsByRemovingLeftStagingFiles) {
  // Staging names with a random suffix, aged one hour, are expected to be removed.
  const std::vector<std::string> left = {".plumora_update_new.exe.Ab12Cd",
                                         ".plumora_update_new.exe.x9Y8z7",
                                         ".plumora_update.cmd.Qw3rTy"};
  // Kept: a staging name written just now, an aged file with another prefix, and the program
  // itself.
  const std::vector<std::string> kept = {".plumora_update_new.exe.Fresh1", ".other.exe.Ab12Cd",
                                         "plumora-desktop"};
  // Sets both the access and modification times to the given number of seconds ago.
  auto set_age = [](const std::filesystem::path& path, int seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  for (const auto& name : left) {
    testing::write_file(dir.path / name, exe_bytes);
    set_age(dir.path / name, 3600);
  }
  for (const auto& name : kept) testing::write_file(dir.path / name, exe_bytes);
  set_age(dir.path / ".other.exe.Ab12Cd", 3600);
  const auto live = dir.path / ".plumora_update_new.exe.Live01";
  testing::write_file(live, exe_bytes);
  set_age(live, 3600);
  // An exclusive flock on the aged staging file stands for an update still writing it, and the
  // file must survive the cleanup.
  int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The manifest offers the running version, so nothing is installed; since the run is silent, no
  // dialog is shown.
  serve_manifest(manifest("0.2.15"));
  run_portable_update(app, true, sources);
  ::close(held);

  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(dir.path / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.path / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(desktop.dialogs().empty());
}

// A chunked package with no length: every script before the last switches the page to
// indeterminate progress.
TEST_F(PortableTest, PackageWithoutLengthIsIndeterminate) {
  serve_package({{"App.exe", exe_bytes}}, {{"length", "chunked"}, {"chunk_size", 4096}});
  answer(true);
  run_portable_update(app, false, sources);
  ASSERT_EQ(desktop.exit_code(), 0) << desktop.stdout_text();
  auto scripts = testing::scripts_in(desktop, "update-progress");
  ASSERT_GE(scripts.size(), 2u);
  for (size_t i = 0; i + 1 < scripts.size(); ++i) {
    EXPECT_TRUE(scripts[i].starts_with("window.setProgressIndeterminate(")) << scripts[i];
  }
}

// The archive with the uncompressed size of the named entry's central directory record set.
std::string claiming_size(std::string zip, const std::string& name, uint32_t size) {
  // Scans every offset for a central directory record whose name matches. In such a record the
  // uncompressed size sits at offset 24, the name length at 28, and the name at 46, the end of the
  // record's fixed part.
  constexpr uint32_t CENTRAL_RECORD = 0x02014b50;  // "PK\1\2"
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    uint32_t signature;
    uint16_t name_length;
    std::memcpy(&signature, zip.data() + at, 4);
    std::memcpy(&name_length, zip.data() + at + 28, 2);
    if (signature == CENTRAL_RECORD && zip.compare(at + 46, name_length, name) == 0) {
      // Only the central record changes; the local header and the data keep their true sizes.
      std::memcpy(zip.data() + at + 24, &size, 4);
      return zip;
    }
  }
  // If no record matches, the test is failed and the archive comes back unchanged.
  ADD_FAILURE() << "no central record for " << name;
  return zip;
}

TEST_F(PortableTest, FailuresAfterTheOfferLeaveTheWindowAndWriteNothing) {
  // Every case is offered and accepted, then fails after the download. Each time the window stays
  // open, nothing is written beside the program, and the app does not exit.
  std::string zip = testing::make_zip(work, {{"App.exe", exe_bytes}});
  std::string good_sig = testing::to_base64(testing::minisign_text(work, zip));
  std::string tampered = zip;
  // Flipping bit 0x20 of the middle byte keeps the length but breaks the signature.
  tampered[tampered.size() / 2] ^= 0x20;
  std::string not_zip = "this is not an archive";

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    std::string error_prefix;
  } cases[] = {
      {"one changed byte", tampered, good_sig, "更新包签名校验失败: "},
      {"another key", zip, testing::to_base64(testing::minisign_text(work, zip, "other.key")),
       "更新包签名校验失败: "},
      {"signature not base64", zip, "!!!", "invalid base64"},
      {"signature not UTF-8", zip, testing::to_base64("\xff\xfe"), "base64 解码失败: "},
      {"signature not minisign", zip, testing::to_base64("hello"), "invalid minisign signature"},
      {"not a zip", not_zip, testing::to_base64(testing::minisign_text(work, not_zip)),
       "更新包解压失败: "},
      {"no exe", testing::make_zip(work, {{"readme.txt", "x"}}), "", "更新包中未找到 exe"},
      // Refused before the room for it is made, not extracted into 4 GiB of memory.
      {"a program claiming 4 GiB", claiming_size(zip, "App.exe", 0xfffffff0u), "",
       "Entry too large: more than 1073741824 bytes"},
  };
  // The last cases need their own signatures, made after their packages.
  cases[6].signature = testing::to_base64(testing::minisign_text(work, cases[6].package));
  cases[7].signature = testing::to_base64(testing::minisign_text(work, cases[7].package));

  answer(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("/pkg.zip", {{"body_file", server->file("pkg.zip", c.package).string()}});
    serve_manifest(manifest("1.2.3", server->url("/pkg.zip"), c.signature));
    std::string out_before = desktop.stdout_text();
    size_t dialogs_before = desktop.dialogs().size();
    desktop.clear_operations();

    run_portable_update(app, false, sources);

    std::string out = desktop.stdout_text().substr(out_before.size());
    auto failure_at = out.find("[updater] 便携版更新失败: ");
    ASSERT_NE(failure_at, std::string::npos) << out;
    std::string error = out.substr(failure_at + std::string("[updater] 便携版更新失败: ").size());
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    ASSERT_EQ(desktop.dialogs().size(), dialogs_before + 2)
        << "the offer, then the failure message";
    // The failure dialog repeats the console error without its trailing newline.
    EXPECT_EQ(desktop.dialogs().back().text, "检查更新失败：" + error.substr(0, error.size() - 1) +
                                                 "\n\n请稍后重试，或到官网重新下载最新版。");
    EXPECT_FALSE(update_files_exist());
    EXPECT_FALSE(desktop.exit_code());
    auto window = desktop.window("update-progress");
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->closed) << "the window stays open";
    bool installing =
        !testing::scripts_in(desktop, "update-progress").empty() &&
        testing::scripts_in(desktop, "update-progress").back() == "window.setInstalling();";
    // The page switches to installing only once the signature has been verified.
    EXPECT_EQ(installing, std::string(c.error_prefix).starts_with("更新包解压失败") ||
                              std::string(c.error_prefix).starts_with("更新包中未找到") ||
                              std::string(c.error_prefix).starts_with("Entry too large"));
  }
}

// Silent runs that accept the offer: a 404, a connection dropped after 1000 bytes, and a declared
// length of 2^50 bytes that is also cut at 1000.
TEST_F(PortableTest, DownloadFailures) {
  answer(true);
  struct Case {
    const char* name;
    json route;
    std::string error_part;
  } cases[] = {
      {"status", {{"status", 404}}, "404"},
      {"dropped", {{"body", std::string(100000, 'z')}, {"drop_after", 1000}}, "HTTP request"},
      // The room made for the claim is capped: no allocation failure, the transfer's own error.
      {"claims a petabyte",
       {{"body", std::string(2000, 'z')}, {"length", 1ull << 50}, {"drop_after", 1000}},
       "HTTP request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("/pkg.zip", c.route);
    serve_manifest(manifest("1.2.3", server->url("/pkg.zip"), "c2ln"));
    std::string before = desktop.stdout_text();
    run_portable_update(app, true, sources);
    std::string out = desktop.stdout_text().substr(before.size());
    EXPECT_NE(out.find("[updater] 便携版更新失败: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.error_part), std::string::npos) << out;
  }
  // Silent: no failure message for either; the offer dialogs were the only ones.
  for (const auto& d : desktop.dialogs()) EXPECT_EQ(d.title, "软件更新");
  // Three dialogs in all, one offer per case.
  EXPECT_EQ(desktop.dialogs().size(), std::size(cases));
  EXPECT_FALSE(update_files_exist());
}

TEST_F(PortableTest, LargePackagesArriveWholeAndVerify) {
  // Big enough for the buffer's huge pages and its prefault helper; the prehashed check uses
  // the hash taken while the package arrived, the legacy one the bytes themselves.
  std::string body(20u << 20, '\0');
  // The bytes change with position, so a misplaced or repeated chunk would not compare equal.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string file = server->file("big.bin", body).string();
  auto client = make_http_client(PORTABLE_REQUEST_TIMEOUT);
  ASSERT_TRUE(client.ok());
  struct Case {
    const char* length;
    bool legacy;
  } cases[] = {{"exact", false}, {"chunked", false}, {"none", false}, {"exact", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.length) + (c.legacy ? ", legacy" : ""));
    // 1 MiB chunks, so the 20 MiB body arrives in twenty parts.
    server->route("/big.bin", {{"body_file", file}, {"length", c.length}, {"chunk_size", 1 << 20}});
    ProgressReporter reporter = make_progress_reporter(app, std::nullopt);
    auto got = download_package(*client, server->url("/big.bin"), reporter);
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_EQ(got->bytes.size(), body.size());
    EXPECT_TRUE(got->bytes == body);
    std::string signature =
        testing::to_base64(testing::minisign_text(work, body, "test.key", c.legacy));
    auto err = verify_package(testing::pubkey_base64(), signature, *got);
    EXPECT_TRUE(err) << err.error().text;
  }
}

// A fixture with only a work folder for make_zip; extract_executable needs no app.
class ExtractTest : public ::testing::Test {
 protected:
  TempDir work;
};

TEST_F(ExtractTest, FirstExeEntryWins) {
  // The first entry whose name ends in .exe, in any case and in any folder, is taken. A folder
  // entry named like an exe is passed over, and names that merely contain exe do not count.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<std::string> expected;  // nothing: "更新包中未找到 exe"
  } cases[] = {
      {"readme first", {{"readme.txt", "r"}, {"App.EXE", "app"}}, "app"},
      {"upper case in a folder", {{"bin/", ""}, {"bin/App.EXE", "in bin"}}, "in bin"},
      {"two exes", {{"a.exe", "first"}, {"b.exe", "second"}}, "first"},
      {"folder named like an exe",
       {{"tool.exe/", ""}, {"tool.exe/x.txt", "x"}, {"real.Exe", "real"}},
       "real"},
      {"none", {{"readme.txt", "r"}, {"app.exe.txt", "no"}, {"exe", "no"}}, std::nullopt},
      {"non-ASCII name", {{"程序.EXE", "zh"}}, "zh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract_executable(testing::make_zip(work, c.entries));
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, "更新包中未找到 exe");
    }
  }
}

TEST_F(ExtractTest, LargeEntriesComeOutWhole) {
  // Past the size where the result takes huge pages and a helper faults its room in.
  std::string program(12u << 20, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 40503u) >> 7);
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "deflated");
    std::string zip = testing::make_zip(work, {{"readme.txt", "r"}, {"App.exe", program}}, stored);
    auto got = extract_executable(zip);
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_EQ(got->size(), program.size());
    EXPECT_TRUE(*got == program);
    if (stored) {
      std::string bad_crc = zip;
      // In the stored archive the program's bytes appear as they are. The code finds its first 64
      // bytes and flips the lowest bit of the byte 10 before its end, so extraction fails its CRC
      // check.
      bad_crc[zip.find(program.substr(0, 64)) + program.size() - 10] ^= 1;
      auto damaged = extract_executable(bad_crc);
      ASSERT_FALSE(damaged.ok());
      EXPECT_NE(damaged.error().text.find("CRC"), std::string::npos) << damaged.error().text;
    }
  }
}

TEST_F(ExtractTest, DamagedArchives) {
  const std::string content(5000, 'C');
  // Stored, so the content appears unchanged in the archive and a single altered byte is caught by
  // the CRC check.
  std::string zip = testing::make_zip(work, {{"app.exe", content}}, /*stored=*/true);
  auto at = zip.find(content);
  ASSERT_NE(at, std::string::npos);
  std::string bad_crc = zip;
  bad_crc[at + 100] = 'D';
  auto got = extract_executable(bad_crc);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text.find("CRC"), std::string::npos) << got.error().text;

  // An empty string, a local header signature with nothing valid after it, and the first half of a
  // good archive each fail with the extraction prefix.
  for (std::string not_zip :
       {std::string(""), std::string("PK\x03\x04 broken"), zip.substr(0, zip.size() / 2)}) {
    auto r = extract_executable(not_zip);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text.starts_with("更新包解压失败: ")) << r.error().text;
  }
}

TEST(UpdateScript, ExactBytesAndQuoting) {
  // A space in the path needs nothing beyond the quotes around it.
  auto s = render_update_script("/opt/P R/plumora_update_new.exe", "/opt/P R/app");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            "@echo off & chcp 65001 >nul\r\n"
            "ping -n 2 127.0.0.1 >nul\r\n"
            "move /y \"/opt/P R/plumora_update_new.exe\" \"/opt/P R/app\"\r\n"
            "start \"\" \"/opt/P R/app\"\r\n"
            "del \"%~f0\"\r\n");

  // "%" doubled in paths only; non-ASCII kept as UTF-8; placeholders in paths stay literal.
  auto pct = render_update_script("/a%PATH%/{cur}/n.exe", "/a%PATH%/用户/app");
  ASSERT_TRUE(pct.ok());
  EXPECT_NE(pct->find("move /y \"/a%%PATH%%/{cur}/n.exe\" \"/a%%PATH%%/用户/app\"\r\n"),
            std::string::npos);
  EXPECT_NE(pct->find("start \"\" \"/a%%PATH%%/用户/app\"\r\n"), std::string::npos);
  EXPECT_TRUE(pct->ends_with("del \"%~f0\"\r\n"));

  // A quote or a line break would let the path end the quoted argument.
  for (const char* bad : {"/x\"y/app", "/x\ny/app", "/x\ry/app"}) {
    auto r = render_update_script("/ok/new.exe", bad);
    ASSERT_FALSE(r.ok()) << bad;
    // All three characters give the same error, and no script is produced.
    EXPECT_EQ(r.error().text, "程序路径含有批处理文件无法表示的字符");
  }
}

TEST(ReplaceExecutable, Failures) {
  MemoryDesktop desktop;
  TempDir dir;
  auto app = desktop.make_app(testing::updater_context(testing::updater_settings("http://h/x")));

  // A bare file name has no parent folder, so there is nowhere to stage the program.
  desktop.script().executable_path = std::filesystem::path("plumora-desktop");
  EXPECT_EQ(replace_executable(app, "x").error().text, "无法定位程序目录");

  // No program path at all also fails; only the failure is checked, not its text.
  desktop.script().executable_path = std::nullopt;
  EXPECT_FALSE(replace_executable(app, "x"));

  // /proc cannot be written, so the write itself fails with an OS error.
  desktop.script().executable_path = "/proc/plumora-desktop";
  auto err = replace_executable(app, "x");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text.find("os error"), std::string::npos) << err.error().text;

  // cmd cannot be started: both files stay for the next update to overwrite.
  desktop.script().executable_path = dir.path / "plumora-desktop";
  desktop.script().start_process = [](const ProcessCommand&) { return failure("No such file"); };
  err = replace_executable(app, "x");
  ASSERT_FALSE(err);
  // The start failure's text comes back unchanged.
  EXPECT_EQ(err.error().text, "No such file");
  EXPECT_TRUE(std::filesystem::exists(dir.path / "plumora_update_new.exe"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "plumora_update.cmd"));
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Files may not grow past `bytes` while it lives (a full disk, as a write sees it).
struct FileSizeLimit {
  // The limit in force before, which the destructor puts back.
  rlimit saved{};
  // SIGXFSZ is ignored so that a write past the limit fails with EFBIG, error 27 on Linux, instead
  // of ending the process. Only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST(ReplaceExecutable, AFailedWriteLeavesNothingPartial) {
  MemoryDesktop desktop;
  TempDir dir;
  auto app = desktop.make_app(testing::updater_context(testing::updater_settings("http://h/x")));
  desktop.script().executable_path = dir.path / "plumora-desktop";
  testing::write_file(dir.path / "plumora-desktop", "the running program");
  const std::string earlier = "a whole program left by an earlier update";
  // 64 KiB cannot hold the 300000-byte program, so the earlier staged program must stay whole. 200
  // bytes holds the 100-byte program but not the batch file, so the batch file is the only thing
  // missing.
  struct Case {
    const char* name;
    rlim_t limit;
    size_t exe_size;
    bool exe_replaced;  // the new program is whole; only the batch file failed
  } cases[] = {
      {"the program does not fit", 64 * 1024, 300000, false},
      {"the batch file does not fit", 200, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir.path / "plumora_update_new.exe", earlier);
    std::string exe(c.exe_size, 'n');
    Status status;
    {
      FileSizeLimit limit(c.limit);
      status = replace_executable(app, exe);
    }
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().text.find("os error 27"), std::string::npos) << status.error().text;
    // No half-written or temporary file is left over, and no batch file.
    EXPECT_EQ(names_in(dir.path),
              (std::set<std::string>{"plumora-desktop", "plumora_update_new.exe"}));
    std::string left = testing::read_file(dir.path / "plumora_update_new.exe");
    EXPECT_TRUE(left == (c.exe_replaced ? exe : earlier)) << left.size() << " bytes";
    EXPECT_EQ(testing::read_file(dir.path / "plumora-desktop"), "the running program");
  }
  // A program folder that is gone: nothing is made anywhere.
  desktop.script().executable_path = dir.path / "gone" / "plumora-desktop";
  Status gone = replace_executable(app, "x");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().text.find("os error 2)"), std::string::npos) << gone.error().text;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "gone"));
  EXPECT_TRUE(desktop.processes().empty());
}

TEST(ReplaceExecutable, ChecksAtOnceNeverShowAPartialFile) {
  // Two checks write their programs again and again while a reader, like a batch file moving
  // the file, looks at it: it only ever finds one of the two whole programs.
  MemoryDesktop desktop;
  TempDir dir;
  auto app = desktop.make_app(testing::updater_context(testing::updater_settings("http://h/x")));
  desktop.script().executable_path = dir.path / "plumora-desktop";
  // Two 3 MiB programs, each one repeated byte, so any mix or cut of them fails the comparison.
  const std::string programs[] = {std::string(3u << 20, 'a'), std::string(3u << 20, 'b')};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> writers;
  for (const auto& program : programs) {
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!replace_executable(app, program).ok()) ++failures;
      }
    });
  }
  std::set<size_t> seen_sizes;
  size_t partial = 0;
  std::jthread reader([&] {
    while (!done) {
      std::string now = testing::read_file(dir.path / "plumora_update_new.exe");
      if (now.empty()) continue;  // not written yet
      seen_sizes.insert(now.size());
      // Anything that is not exactly one of the two programs counts as partial.
      if (now != programs[0] && now != programs[1]) ++partial;
    }
  });
  for (auto& w : writers) w.join();
  // Set only after both writers have finished, so the reader watches the whole run.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(partial, 0u) << "sizes seen: " << seen_sizes.size();
  // Once all is done, only the two final files remain; no staging file is left behind.
  EXPECT_EQ(names_in(dir.path),
            (std::set<std::string>{"plumora_update.cmd", "plumora_update_new.exe"}));
}

}  // namespace
}  // namespace plumora
