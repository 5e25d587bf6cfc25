// Installer mode around the updater component, against a real update server.
#include "updater/installer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/unit/updater/support.h"
#include "updater/check.h"
#include "updater/entry.h"
#include "updater/updater_component.h"

namespace plumora {
namespace {

using nlohmann::json;
using testing::TempDir;

class InstallerTest : public testing::UpdateTest {
 protected:
  TempDir temp;
  const std::string installer =
      std::string("#!/bin/sh\necho installing\n") + std::string(200000, 'i');

  void SetUp() override {
    make_app(testing::updater_settings(server->url("/PlumoraAPP/latest.json")));
  }

  void make_app(json settings) {
    // Not writable: installer mode.
    UpdateTest::make_app("/proc/plumora-desktop", std::move(settings), temp.path);
  }

  void env(const std::string& name, const std::string& value) {
    desktop.script().env[name] = {EnvValue::State::Value, value};
  }

  // The manifest has one platform entry, keyed by updater_target(), pointing at /installer.bin.
  // The default signature is not made from any served bytes, so it suits only runs where nothing
  // reaches verification.
  json manifest(const std::string& version, const std::string& signature = "c2ln") {
    return {
        {"version", version},
        {"notes", "新功能"},
        {"pub_date", "2025-01-01T00:00:00Z"},
        {"platforms",
         {{updater_target(), {{"url", server->url("/installer.bin")}, {"signature", signature}}}}}};
  }

  // Replaces whatever the route served before, so a test can serve one manifest after another on
  // the same path.
  void serve_manifest(const json& m, const std::string& path = "/PlumoraAPP/latest.json") {
    server->route(path, {{"body", m.dump()}});
  }

  // A signed installer and a manifest offering 1.2.3 with it.
  json serve_signed(json route = json::object(), const std::string& bytes = "") {
    // Empty means serve the installer itself. Any other bytes are served under the installer's
    // signature, which is how a verification failure is produced.
    std::string body = bytes.empty() ? installer : bytes;
    // Only body_file is set, so chunking and length options passed in by the caller stay in the
    // route.
    route["body_file"] = server->file("installer.bin", body).string();
    server->route("/installer.bin", route);
    json m = manifest("1.2.3", signature_of(installer));
    serve_manifest(m);
    return m;
  }

  // Collects, in order, the stdout writes that carry the download progress prefix. Each holds
  // received/total and a newline, with a total of 0 when the length is unknown (see
  // ThreeChunksWithoutSizeWriteThreeLines).
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    for (const auto& op : desktop.operations_of(Op::Stdout)) {
      if (op.detail.starts_with("[updater] 下载进度 ")) out.push_back(op.detail);
    }
    return out;
  }
};

TEST_F(InstallerTest, EndpointFromTheEnvironment) {
  // Both paths serve the running version 0.2.15, so no run gets to an offer and the only effect
  // checked is which path was fetched.
  serve_manifest(manifest("0.2.15"));
  serve_manifest(manifest("0.2.15"), "/other.json");
  struct Case {
    const char* name;
    std::optional<EnvValue> value;
    const char* path_seen;
  } cases[] = {
      {"not set", std::nullopt, "/PlumoraAPP/latest.json"},
      {"empty", EnvValue{EnvValue::State::Value, ""}, "/PlumoraAPP/latest.json"},
      {"not Unicode", EnvValue{EnvValue::State::NotUnicode, ""}, "/PlumoraAPP/latest.json"},
      {"plain http", EnvValue{EnvValue::State::Value, server->url("/other.json")}, "/other.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      // Empty and not-Unicode values fall back to the configured endpoint just as an unset
      // variable does. The plain-http value is accepted here, unlike in ComponentSetUpRules, where
      // insecure transport is turned off.
      desktop.script().env["PLUMORA_UPDATE_ENDPOINT"] = *c.value;
    } else {
      desktop.script().env.erase("PLUMORA_UPDATE_ENDPOINT");
    }
    // Counting requests before the run pins each check to exactly one request, made to the
    // expected path.
    size_t seen = server->requests().size();
    // true runs silently: as OfferAndAnswers shows, a silent run with nothing to offer shows no
    // dialog.
    EXPECT_TRUE(run_installer_update(app, true));
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back(), c.path_seen);
  }

  // An unparsable value does not fall back like an empty one. The run fails with exactly the error
  // parse_url_text gives for the same text, and shows no dialog even though it is not silent.
  env("PLUMORA_UPDATE_ENDPOINT", "not a url");
  auto err = run_installer_update(app, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, parse_url_text("not a url").error().text);
  EXPECT_TRUE(desktop.dialogs().empty());
}

TEST_F(InstallerTest, ComponentSetUpRules) {
  // Without insecure transport, a plain-http address is refused, configured or from the
  // environment; an https one is taken.
  make_app(testing::updater_settings("https://127.0.0.1:1/x.json", /*insecure=*/false));
  env("PLUMORA_UPDATE_ENDPOINT", server->url("/PlumoraAPP/latest.json"));
  auto err = run_installer_update(app, false);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text.find("https"), std::string::npos) << err.error().text;

  // An empty endpoints list, with the environment variable removed as well, leaves nothing to fall
  // back on.
  json no_endpoints = testing::updater_settings("x");
  no_endpoints["endpoints"] = json::array();
  make_app(no_endpoints);
  desktop.script().env.erase("PLUMORA_UPDATE_ENDPOINT");
  err = run_installer_update(app, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, "the updater has no endpoint set");

  // Placeholders in the address are filled in.
  make_app(testing::updater_settings(
      server->url("/u/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}.json")));
  // With the running version 0.2.15, {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}
  // become linux, UPDATER_ARCH, 0.2.15 and bin. The manifest there offers the running version, so
  // no dialog follows.
  std::string filled = "/u/linux/" + std::string(UPDATER_ARCH) + "/0.2.15/bin.json";
  serve_manifest(manifest("0.2.15"), filled);
  EXPECT_TRUE(run_installer_update(app, true));
  EXPECT_EQ(server->requests().back(), filled);
  EXPECT_TRUE(desktop.dialogs().empty());
}

TEST_F(InstallerTest, CheckFailuresAreReturnedWithoutDialogs) {
  struct Case {
    const char* name;
    json route;
    std::string part;
  } cases[] = {
      {"status", {{"status", 503}}, "503"},
      {"not JSON", {{"body", "<html>"}}, "not JSON"},
      {"no entry for this platform",
       {{"body", json{{"version", "1.2.3"}, {"platforms", json::object()}}.dump()}},
       updater_target()},
      {"bad version",
       {{"body", json{{"version", "one"}, {"platforms", json::object()}}.dump()}},
       "version"},
      {"a manifest without end",
       {{"body", std::string(65536, ' ')}, {"length", "chunked"}, {"repeat", -1}},
       "failed: the response body is larger than 1048576 bytes"},
  };
  // The endless case sends 65536-byte chunks, which pass the 1048576-byte manifest cap on the
  // seventeenth chunk (16 × 65536 = 1048576). That case therefore ends with the size error rather
  // than a timeout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("/PlumoraAPP/latest.json", c.route);
    // Not silent, yet each failure only comes back as the returned error; dialogs are checked
    // once, after the tray task.
    auto err = run_installer_update(app, false);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find(c.part), std::string::npos) << err.error().text;
  }
  // Through the tray's task the only trace is its line on standard error.
  manual_check_task(app);
  EXPECT_TRUE(desktop.stderr_text().starts_with("[updater] 检查更新失败: "))
      << desktop.stderr_text();
  EXPECT_TRUE(desktop.dialogs().empty());
  EXPECT_EQ(desktop.stdout_text(), "");
}

TEST_F(InstallerTest, ForcedRule) {
  // Leading "v"s and surrounding whitespace, including the ideographic space U+3000, are stripped
  // from both versions; an upper-case "V" is not, so "V0.3.0" does not parse. Build metadata ranks
  // 0.2.15+1 above 0.2.15, so it forces. A missing or unparsable value on either side forces
  // nothing.
  struct Case {
    std::string running;
    std::optional<std::string> minimum;
    bool forced;
  } cases[] = {
      {"0.2.15", "v0.3.0", true},
      {"0.2.15", "0.3.0", true},
      {" 0.2.15\n", "\u3000vv0.3.0 ", true},
      {"v0.2.15", "0.2.16", true},
      {"0.2.15", "0.2.15", false},
      {"0.2.15", "0.2.15+1", true},
      {"0.2.15", "0.1.0", false},
      {"0.2.15", std::nullopt, false},
      {"0.2.15", "bogus", false},
      {"bogus", "0.3.0", false},
      {"0.2.15", "V0.3.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer_update_forced(c.running, c.minimum), c.forced)
        << c.running << " / " << c.minimum.value_or("(none)");
  }
}

TEST_F(InstallerTest, OfferAndAnswers) {
  struct Case {
    const char* name;
    json min_version;  // null: absent
    bool with_notes;
    const char* title;
    std::string text;
  } cases[] = {
      {"update", nullptr, true, "软件更新",
       "发现新版本 1.2.3（当前 0.2.15）\n\n新功能\n\n是否立即下载并安装？"},
      {"forced, v removed", "v0.3.0", true, "必须更新",
       "当前版本过低，需升级到 1.2.3 后才能继续使用\n\n新功能"},
      {"no notes", 5, false, "软件更新",
       "发现新版本 1.2.3（当前 0.2.15）\n\n（无更新说明）\n\n是否立即下载并安装？"},
  };
  // Every offer is declined, so nothing is downloaded and each case starts from the same state.
  answer(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = manifest("1.2.3");
    // A number for min_version (the third case) is treated like an absent one: the offer is not
    // forced and the console shows None.
    if (!c.min_version.is_null()) m["min_version"] = c.min_version;
    if (!c.with_notes) m.erase("notes");
    serve_manifest(m);
    std::string before = desktop.stdout_text();
    size_t dialogs = desktop.dialogs().size();
    EXPECT_TRUE(run_installer_update(app, true));
    ASSERT_EQ(desktop.dialogs().size(), dialogs + 1);
    EXPECT_EQ(desktop.dialogs().back().title, c.title);
    EXPECT_EQ(desktop.dialogs().back().text, c.text);
    // The console line quotes min_version as written, "v" included. Only the string case here is
    // forced, because 0.3.0 is above 0.2.15.
    std::string minimum =
        c.min_version.is_string() ? "Some(\"" + c.min_version.get<std::string>() + "\")" : "None";
    EXPECT_EQ(desktop.stdout_text().substr(before.size()),
              "[updater] 检查完成：0.2.15 → 1.2.3（min_version=" + minimum +
                  "，强制=" + (c.min_version.is_string() ? "true" : "false") + "）\n");
  }
  EXPECT_TRUE(desktop.operations_of(Op::Build).empty()) << "declined: nothing downloaded";

  // Nothing offered, although min_version is above the running version: the up-to-date message, and
  // only when not silent; no console line.
  json m = manifest("0.2.15");
  // The forced rule alone would hold (9.0.0 is above 0.2.15), but nothing is offered because the
  // manifest's version is not newer than the running one.
  m["min_version"] = "9.0.0";
  serve_manifest(m);
  size_t dialogs = desktop.dialogs().size();
  std::string before = desktop.stdout_text();
  EXPECT_TRUE(run_installer_update(app, true));
  EXPECT_EQ(desktop.dialogs().size(), dialogs);
  EXPECT_TRUE(run_installer_update(app, false));
  ASSERT_EQ(desktop.dialogs().size(), dialogs + 1);
  EXPECT_EQ(desktop.dialogs().back().text, "当前已是最新版本。");
  // The up-to-date case writes no console line in either run.
  EXPECT_EQ(desktop.stdout_text(), before);
}

TEST_F(InstallerTest, AutoInstallOnlyForExactlyOne) {
  json m = manifest("1.2.3");
  // A min_version above 0.2.15 makes the offered update forced.
  m["min_version"] = "1.0.0";
  serve_manifest(m);
  // The installer route answers 404, so a download that starts ends at once with a failure dialog.
  server->route("/installer.bin", {{"status", 404}});
  answer(false);
  // Only the exact value "1" counts. "true", "01", padded and empty values still show the
  // forced-update offer, which is declined.
  for (const char* value : {"true", "01", " 1", "1 ", ""}) {
    env("PLUMORA_AUTO_INSTALL", value);
    size_t dialogs = desktop.dialogs().size();
    EXPECT_TRUE(run_installer_update(app, true));
    ASSERT_EQ(desktop.dialogs().size(), dialogs + 1) << "'" << value << "'";
    EXPECT_EQ(desktop.dialogs().back().title, "必须更新");
  }
  EXPECT_TRUE(desktop.operations_of(Op::Build).empty());

  // "1": no forced-update offer although the update is forced; the download starts at once.
  env("PLUMORA_AUTO_INSTALL", "1");
  size_t dialogs = desktop.dialogs().size();
  EXPECT_TRUE(run_installer_update(app, true));
  // A single Build operation, with no offer dialog before it, shows the download began at once.
  // The one new dialog is the failure message.
  EXPECT_EQ(desktop.operations_of(Op::Build).size(), 1u);
  ASSERT_EQ(desktop.dialogs().size(), dialogs + 1);
  EXPECT_EQ(desktop.dialogs().back().text,
            "升级失败：Download request failed with status: 404\n\n不影响当前使用，可稍后通过菜单"
            "「帮助 → 检查更新」重试。");
}

TEST_F(InstallerTest, SuccessfulInstallStartsTheInstallerAndExits) {
  // With 65536-byte chunks, the 200026-byte installer arrives in four parts, and the last progress
  // line reads 200026/200026.
  serve_signed({{"chunk_size", 65536}});
  env("PLUMORA_AUTO_INSTALL", "1");
  EXPECT_TRUE(run_installer_update(app, true));

  auto lines = progress_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[updater] 下载进度 " + std::to_string(installer.size()) + "/" +
                              std::to_string(installer.size()) + "\n");
  std::string out = desktop.stdout_text();
  EXPECT_TRUE(out.ends_with("[updater] 下载完成，开始安装…\n")) << out;
  // No restart message: the installer is started and the app exits with code 0, with no Restart
  // operation.
  EXPECT_EQ(out.find("安装完成，即将重启"), std::string::npos);

  auto processes = desktop.processes();
  ASSERT_EQ(processes.size(), 1u);
  std::filesystem::path started = processes[0].program;
  EXPECT_EQ(started.filename(), "plumora_update_installer");
  // The installer is written into a folder inside temp, not beside the program, and made
  // executable for its owner.
  EXPECT_EQ(started.parent_path().parent_path(), temp.path);
  EXPECT_EQ(testing::read_file(started), installer);
  struct stat st {};
  ASSERT_EQ(::stat(started.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(desktop.exit_code(), 0);
  EXPECT_TRUE(desktop.operations_of(Op::Restart).empty());

  auto scripts = testing::scripts_in(desktop, "update-progress");
  ASSERT_FALSE(scripts.empty());
  // The progress page's last script switches it to installing.
  EXPECT_EQ(scripts.back(), "window.setInstalling();");
  auto window = desktop.window("update-progress");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.title, "正在下载更新 1.2.3");
  EXPECT_FALSE(window->closed) << "the window stays until the process ends";
}

TEST_F(InstallerTest, ThreeChunksWithoutSizeWriteThreeLines) {
  // Three 10-byte chunks are sent apart and without a length, and each gives its own line with 0
  // as the unknown total. These bytes are not the signed ones, so the update then fails
  // verification; this test does not look at that.
  serve_signed({{"length", "chunked"}, {"chunk_size", 10}, {"chunk_delay", 0.2}},
               "0123456789abcdefghijKLMNOPQRST");
  env("PLUMORA_AUTO_INSTALL", "1");
  EXPECT_TRUE(run_installer_update(app, true));
  EXPECT_EQ(progress_lines(),
            (std::vector<std::string>{"[updater] 下载进度 10/0\n", "[updater] 下载进度 20/0\n",
                                      "[updater] 下载进度 30/0\n"}));
}

TEST_F(InstallerTest, FailedVerificationClosesTheWindowAndShowsTheFailureMessage) {
  // The served bytes differ from the signed ones.
  serve_signed(json::object(), installer + "x");
  env("PLUMORA_AUTO_INSTALL", "1");
  EXPECT_TRUE(run_installer_update(app, true));

  auto ops = desktop.operations();
  // Each search finds the first operation of its kind in the recorded order.
  auto installing = std::find_if(ops.begin(), ops.end(), [](const memory::Operation& o) {
    return o.kind == Op::Script && o.detail == "window.setInstalling();";
  });
  auto failed = std::find_if(ops.begin(), ops.end(), [](const memory::Operation& o) {
    return o.kind == Op::Stdout && o.detail.starts_with("[updater] 升级失败: ");
  });
  auto closed = std::find_if(ops.begin(), ops.end(), [](const memory::Operation& o) {
    return o.kind == Op::Close && o.target == "update-progress";
  });
  auto dialog = std::find_if(ops.begin(), ops.end(),
                             [](const memory::Operation& o) { return o.kind == Op::Dialog; });
  ASSERT_NE(installing, ops.end());
  ASSERT_NE(failed, ops.end());
  ASSERT_NE(closed, ops.end());
  ASSERT_NE(dialog, ops.end());
  // The expected order is: page switched to installing, failure line, progress window closed, then
  // the dialog. In this mode the window is closed before the failure message appears.
  EXPECT_TRUE(installing < failed && failed < closed && closed < dialog);

  // The error is the failure line without its prefix and, after pop_back, without its trailing
  // newline.
  std::string error = failed->detail.substr(std::string("[updater] 升级失败: ").size());
  error.pop_back();
  EXPECT_NE(error.find("signature"), std::string::npos) << error;
  EXPECT_EQ(dialog->detail,
            "升级失败：" + error + "\n\n不影响当前使用，可稍后通过菜单「帮助 → 检查更新」重试。");
  // No installer was started and there was no exit, so the app keeps running.
  EXPECT_TRUE(desktop.processes().empty());
  EXPECT_FALSE(desktop.exit_code());
  EXPECT_TRUE(std::filesystem::is_empty(temp.path)) << "nothing written before verification";
}

}  // namespace
}  // namespace plumora
