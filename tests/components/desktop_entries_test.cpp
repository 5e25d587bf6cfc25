/*
 * Tests the GTK/XDG components against the real desktop tools. The areas covered are URL-scheme
 * settings and link payloads, handler entries and mimeapps.list defaults, Exec-line quoting,
 * autostart entries and the opener. ChosenExecutable supplies the path written into each entry.
 * The handler script from awkward_handler writes its arguments into the FIFO named by
 * PLUMORA_TEST_FIFO, so a launch by GIO, xdg-open or the opener is checked by reading that pipe.
 * Entries and lists are written under home() and inspected with GLib's own readers.
 */
#include <gio/gdesktopappinfo.h>

#include "platform/gtk/components_gtk.h"
#include "platform/gtk/xdg.h"
#include "tests/components/test_support.h"

namespace plumora::testing {
namespace {

// The real services, except that the executable is one the test chose.
struct ChosenExecutable final : SystemServices {
  // Only current_executable_path gives a usable value. Every other service fails or does nothing,
  // so a component that reaches one of them shows it through an error.
  explicit ChosenExecutable(std::filesystem::path exe) : exe(std::move(exe)) {}
  std::filesystem::path exe;
  Result<std::filesystem::path> temp_directory() override { return make_error("unused"); }
  Result<std::filesystem::path> current_executable_path() override { return exe; }
  Result<std::filesystem::path> app_data_directory() override { return make_error("unused"); }
  EnvValue read_env(std::string_view) override { return {}; }
  Result<ProcessOutput> run_process(const ProcessCommand&) override { return make_error("unused"); }
  Status start_process(const ProcessCommand&) override { return failure("unused"); }
  void print_stdout(std::string_view) override {}
  void print_stderr(std::string_view) override {}
};

ApplicationContext context_with_schemes(nlohmann::json deep_link) {
  ApplicationContext context;
  context.config.identifier = "com.plumora.desktop";
  context.config.product_name = "PlumoraOrvane";
  // A null JSON value leaves out the "deep-link" key entirely, which is the nullptr case of the
  // scheme test.
  if (!deep_link.is_null()) context.config.component_settings["deep-link"] = std::move(deep_link);
  return context;
}

ApplicationContext plumora_context() {
  // The settings become {"desktop":{"schemes":["plumora"]}}.
  return context_with_schemes({{"desktop", {{"schemes", {"plumora"}}}}});
}

void expect_valid_desktop_entry(const std::filesystem::path& file) {
  // Besides exit code 0, standard output must be empty. When it is not, the file's text is printed
  // to help diagnosis.
  auto check = run_to_end({"desktop-file-validate", file.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "") << read_text(file);
  // Docks match the windows by their class and show the theme icon, both the identifier.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  ASSERT_NE(info, nullptr) << file;
  gchar* icon = g_desktop_app_info_get_string(info, "Icon");
  EXPECT_EQ(std::string(icon ? icon : ""), "com.plumora.desktop") << file;
  g_free(icon);
  const char* wm_class = g_desktop_app_info_get_startup_wm_class(info);
  EXPECT_EQ(std::string(wm_class ? wm_class : ""), "com.plumora.desktop") << file;
  g_object_unref(info);
}

// A file's inode and change time: a rewrite changes them.
std::pair<ino_t, std::pair<time_t, long>> file_version(const std::filesystem::path& file) {
  struct stat st {};
  stat(file.c_str(), &st);
  return {st.st_ino, {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
}

// A handler in a folder whose name holds every character the Exec quoting must protect. It
// writes its arguments, one a line, into the pipe named by PLUMORA_TEST_FIFO.
std::filesystem::path awkward_handler() {
  auto dir = fresh_dir("it's a \"dir\" $HOME `x` back\\slash");
  auto script = dir / "handler tool";
  // Each argument is printed on its own line. timeout bounds how long tee can wait on a pipe that
  // nobody reads.
  make_script(script, "printf '%s\\n' \"$@\" | timeout 30 tee \"$PLUMORA_TEST_FIFO\" >/dev/null\n");
  return script;
}

TEST(DeepLinkSettings, SchemesComeFromTheDesktopEntry) {
  struct Case {
    nlohmann::json settings;
    std::vector<std::string> schemes;
  };
  // Cases covered: an array keeps its strings in order, and a lone string becomes one scheme.
  // Non-string members are dropped, so 1 disappears and "kept" stays. Only "desktop" is read. A
  // missing list or null settings gives no schemes.
  std::vector<Case> cases = {
      {{{"desktop", {{"schemes", {"plumora", "other"}}}}}, {"plumora", "other"}},
      {{{"desktop", {{"schemes", "single"}}}}, {"single"}},
      {{{"desktop", {{"schemes", {1, "kept"}}}}}, {"kept"}},
      {{{"mobile", {{"schemes", {"x"}}}}}, {}},
      {{{"desktop", {}}}, {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    // No system services are passed, since reading the configured schemes needs none.
    auto component = gtk::make_url_scheme_component(context_with_schemes(c.settings), nullptr);
    EXPECT_EQ(component->configured_schemes(), c.schemes) << c.settings.dump();
  }
}

TEST(DeepLinkSettings, PayloadHoldsTheLinksOfConfiguredSchemes) {
  auto context = plumora_context();
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> payload;
  };
  std::vector<Case> cases = {
      {{"/opt/p/plumora-desktop"}, std::nullopt},
      {{"/opt/p/plumora-desktop", "plumora://open?id=1"}, R"(["plumora://open?id=1"])"},
      {{"/opt/p/plumora-desktop", "PLUMORA:x", "--flag", "https://a/"}, R"(["PLUMORA:x"])"},
      {{"/opt/p/plumora-desktop", "plumoraX://a", "plumora", "other:plumora://"}, std::nullopt},
      {{"plumora://argv0-is-the-program"}, std::nullopt},
      {{"p", "plumora://a", "plumora://b \"q\""}, R"(["plumora://a","plumora://b \"q\""])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gtk::deep_link_payload_from_args(context, c.argv), c.payload) << c.argv.back();
}

TEST(UrlSchemeRegistration, WritesAValidHandlerAndMakesItTheDefault) {
  auto exe = awkward_handler();
  auto component =
      gtk::make_url_scheme_component(plumora_context(), std::make_shared<ChosenExecutable>(exe));
  // The user's other associations stay.
  auto mimeapps = home() / ".config/mimeapps.list";
  // The existing default and association point to old.desktop. There is also an unrelated default
  // and a comment, and both must survive.
  write_text(mimeapps,
             "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
             "x-scheme-handler/plumora=old.desktop\n[Added Associations]\n"
             "x-scheme-handler/plumora=old.desktop;\n");
  ASSERT_TRUE(component->register_url_scheme("plumora"));

  auto entry = home() / ".local/share/applications/com.plumora.desktop.plumora-handler.desktop";
  expect_valid_desktop_entry(entry);
  std::string text = read_text(entry);
  EXPECT_NE(text.find("Comment=URL:com.plumora.desktop protocol\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/plumora;\n"), std::string::npos);

  GKeyFile* list = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(list, mimeapps.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr));
  auto get = [&](const char* group, const char* key) {
    gchar* value = g_key_file_get_string(list, group, key, nullptr);
    std::string result = value ? value : "";
    g_free(value);
    return result;
  };
  EXPECT_EQ(get("Default Applications", "x-scheme-handler/plumora"),
            "com.plumora.desktop.plumora-handler.desktop");
  EXPECT_EQ(get("Default Applications", "text/html"), "firefox.desktop");
  // The new handler goes first in Added Associations and the old one follows.
  EXPECT_EQ(get("Added Associations", "x-scheme-handler/plumora"),
            "com.plumora.desktop.plumora-handler.desktop;old.desktop;");
  g_key_file_free(list);
  EXPECT_NE(read_text(mimeapps).find("# mine"), std::string::npos);

  // Registering at every start writes nothing when nothing changed.
  auto entry_before = file_version(entry);
  auto list_before = file_version(mimeapps);
  ASSERT_TRUE(component->register_url_scheme("plumora"));
  EXPECT_EQ(read_text(entry), text);
  EXPECT_EQ(file_version(entry), entry_before);
  EXPECT_EQ(file_version(mimeapps), list_before);
  {
    // So it needs no writable home then.
    ReadOnlyFolder locked(home());
    EXPECT_TRUE(component->register_url_scheme("plumora"));
  }

  // Another default made in the meantime, or a moved executable: written again.
  write_text(mimeapps, "[Default Applications]\nx-scheme-handler/plumora=other.desktop\n");
  ASSERT_TRUE(component->register_url_scheme("plumora"));
  EXPECT_NE(read_text(mimeapps).find("x-scheme-handler/plumora=com.plumora.desktop.plumora-"
                                     "handler.desktop\n"),
            std::string::npos);
  // Same identifier and scheme, so the same entry file is rewritten, now carrying the new path.
  auto moved = fresh_dir("moved") / "plumora-desktop";
  make_script(moved, "");
  ASSERT_TRUE(
      gtk::make_url_scheme_component(plumora_context(), std::make_shared<ChosenExecutable>(moved))
          ->register_url_scheme("plumora"));
  EXPECT_NE(read_text(entry).find(moved.string()), std::string::npos);
  {
    // A change that cannot be written is an error with its reason.
    ReadOnlyFolder locked(home());
    auto refused = component->register_url_scheme("plumora");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("Read-only file system"), std::string::npos)
        << refused.error().display();
  }
}

TEST(UrlSchemeRegistration, TheDesktopLaunchesTheExecutableWithTheLink) {
  auto exe = awkward_handler();
  auto component =
      gtk::make_url_scheme_component(plumora_context(), std::make_shared<ChosenExecutable>(exe));
  ASSERT_TRUE(component->register_url_scheme("plumora"));

  // GIO must resolve the scheme to the entry that registration wrote.
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("plumora");
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "com.plumora.desktop.plumora-handler.desktop");
  Fifo fifo(PrivateHome::root() / "handler.fifo");
  setenv("PLUMORA_TEST_FIFO", fifo.path().c_str(), 1);
  // The literal is only borrowed by the list, so g_list_free frees the list nodes and not the
  // string.
  GList* uris = g_list_append(nullptr, const_cast<char*>("plumora://open?a=1&b=two%20words"));
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch_uris(handler, uris, nullptr, &error))
      << (error ? error->message : "");
  g_list_free(uris);
  g_object_unref(handler);
  // The link keeps its "&" and "%20" and arrives as one argument.
  EXPECT_EQ(fifo.read_all(), "plumora://open?a=1&b=two%20words\n");
}

// The program's path goes into Exec bare when nothing in it needs quoting: xdg-open without a
// desktop of its own runs the line's first word as it stands, quotes and all. A path that needs
// quoting is quoted, and readers of the quoting rules (GIO) get it back whole.
TEST(UrlSchemeRegistration, XdgOpenAndGioOpenStartTheHandler) {
  auto plain = fresh_dir("plain-folder") / "plumora-desktop";
  make_script(plain, "printf '%s\\n' \"$@\" | timeout 30 tee \"$PLUMORA_TEST_FIFO\" >/dev/null\n");
  auto entry = home() / ".local/share/applications/com.plumora.desktop.plumora-handler.desktop";
  const std::string link = "plumora://open?a=1&b=two%20words";
  // xdg-open picks its generic way when it finds no desktop of its own.
  const std::vector<std::string> xdg_open = {"env",
                                             "-u",
                                             "XDG_CURRENT_DESKTOP",
                                             "-u",
                                             "DESKTOP_SESSION",
                                             "-u",
                                             "KDE_FULL_SESSION",
                                             "-u",
                                             "GNOME_DESKTOP_SESSION_ID",
                                             "xdg-open",
                                             link};
  const std::vector<std::string> gio_open = {"gio", "open", link};
  struct Case {
    std::filesystem::path exe;
    std::string exec_line;
    std::vector<std::vector<std::string>> launchers;
  };
  auto awkward = awkward_handler();
  const Case cases[] = {
      {plain, "Exec=" + plain.string() + " %u\n", {xdg_open, gio_open}},
      {awkward, "Exec=\"", {gio_open}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    ASSERT_TRUE(
        gtk::make_url_scheme_component(plumora_context(), std::make_shared<ChosenExecutable>(c.exe))
            ->register_url_scheme("plumora"));
    expect_valid_desktop_entry(entry);
    EXPECT_NE(read_text(entry).find("\n" + c.exec_line), std::string::npos) << read_text(entry);
    for (const auto& launcher : c.launchers) {
      // The trace label is "xdg-open" for the first launcher and "open" for the second.
      SCOPED_TRACE(launcher[launcher.size() - 2]);
      Fifo fifo(PrivateHome::root() / "launcher.fifo");
      setenv("PLUMORA_TEST_FIFO", fifo.path().c_str(), 1);
      Running launch(launcher);
      // The pipe is read to its end before the launcher is waited on.
      EXPECT_EQ(fifo.read_all(), link + "\n");
      EXPECT_EQ(launch.wait(), 0);
    }
  }
}

// The quoting rule, read back by GLib's reader of Exec lines: an argument that needs quotes gets
// them, one that does not stays bare, and either way it comes back as it was.
TEST(DesktopExecArgument, QuotesOnlyWhatTheRulesReserve) {
  struct Case {
    std::string arg;
    std::string written;
  };
  const Case cases[] = {
      {"/opt/plumora/plumora-desktop", "/opt/plumora/plumora-desktop"},
      {"/opt/a-b_c.d+e,f=g@h:i/app", "/opt/a-b_c.d+e,f=g@h:i/app"},
      {"/opt/用户/app", "/opt/用户/app"},
      {"/opt/100%/app", "/opt/100%%/app"},
      {"/opt/P R/app", "\"/opt/P R/app\""},
      {"/opt/it's/app", "\"/opt/it's/app\""},
      {"/opt/\"q\"/$HOME/`x`/a\\b", "\"/opt/\\\"q\\\"/\\$HOME/\\`x\\`/a\\\\b\""},
      {"~/app", "\"~/app\""},
      {"/opt/a;b&c|d>e<f*g?h#i(j)/app", "\"/opt/a;b&c|d>e<f*g?h#i(j)/app\""},
      {"/opt/tab\there", "\"/opt/tab\there\""},
      {"/opt/cr\rhere", "\"/opt/cr\rhere\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string written = gtk::desktop_exec_argument(c.arg);
    EXPECT_EQ(written, c.written);
    // What a launcher parses: the key file's value (its escapes undone), "%%" as "%".
    std::string file = "[Desktop Entry]\nExec=" + gtk::desktop_entry_value(written) + " next\n";
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_data(keys, file.data(), file.size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(keys);
    ASSERT_NE(exec, nullptr);
    std::string line = exec;
    g_free(exec);
    // Each "%%" loses one "%", and the search resumes after the kept one. Trace: "%%%%" becomes
    // "%%%" at 0, then "%%" at 1, then nothing more is found, so two escaped percents read as two
    // percents.
    for (size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1))
      line.erase(at, 1);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) << line;
    // The argument has to come back as a single word followed by "next". Any split or merge would
    // change the count.
    ASSERT_EQ(argc, 2) << line;
    EXPECT_EQ(std::string(argv[0]), c.arg);
    EXPECT_EQ(std::string(argv[1]), "next");
    g_strfreev(argv);
  }
}

TEST(UrlSchemeRegistration, RefusesBadSchemesAndUnreadableLists) {
  auto component = gtk::make_url_scheme_component(
      plumora_context(), std::make_shared<ChosenExecutable>("/opt/p/plumora-desktop"));
  // Cases: empty, a leading digit, a space, a slash and a newline are each refused, with a message
  // that quotes the scheme.
  for (std::string bad : {"", "1abc", "a b", "a/b", "a\nb"}) {
    auto err = component->register_url_scheme(bad);
    ASSERT_FALSE(err) << bad;
    EXPECT_EQ(err.error().display(), "invalid URL scheme \"" + bad + "\"");
  }
  auto mimeapps = home() / ".config/mimeapps.list";
  // An unparsable list fails with its file name and is left byte for byte as it was. It is then
  // removed so that later tests start without it.
  write_text(mimeapps, "[Default Applications]\nthis is not a key file line\n");
  auto err = component->register_url_scheme("plumora");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().display().find("mimeapps.list"), std::string::npos);
  EXPECT_EQ(read_text(mimeapps), "[Default Applications]\nthis is not a key file line\n");
  std::filesystem::remove(mimeapps);
}

class Autostart : public ::testing::Test {
 protected:
  // Each test starts with no autostart folder and a freshly made handler.
  void SetUp() override {
    std::filesystem::remove_all(home() / ".config/autostart");
    exe = awkward_handler();
    component = gtk::make_autostart_component(plumora_context(),
                                              std::make_shared<ChosenExecutable>(exe), {});
  }
  std::filesystem::path entry() const {
    return home() / ".config/autostart/com.plumora.desktop.desktop";
  }
  std::filesystem::path exe;
  std::shared_ptr<AutostartComponent> component;
};

TEST_F(Autostart, EnableWritesAnEntryThatStartsTheExecutableBare) {
  // With no entry written yet, the state reads as off and not as an error.
  auto state = component->is_enabled();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(*state);
  ASSERT_TRUE(component->enable());
  EXPECT_TRUE(component->is_enabled().value());
  expect_valid_desktop_entry(entry());

  // The desktop reads the Exec line back into exactly the executable, with no arguments.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr);
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(
      g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
  // A single word means no field code or other argument follows the executable.
  EXPECT_EQ(argc, 1);
  EXPECT_EQ(std::string(argv[0]), exe.string());
  g_strfreev(argv);
  Fifo fifo(PrivateHome::root() / "autostart.fifo");
  setenv("PLUMORA_TEST_FIFO", fifo.path().c_str(), 1);
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr));
  // The launch passes no arguments, so printf prints one empty line.
  EXPECT_EQ(fifo.read_all(), "\n");  // printf of no arguments prints one empty line
  g_object_unref(info);
}

TEST_F(Autostart, DisableRemovesTheEntryAndIsIdempotent) {
  ASSERT_TRUE(component->enable());
  ASSERT_TRUE(component->disable());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(component->is_enabled().value());
  // Disabling when there is no entry still succeeds.
  EXPECT_TRUE(component->disable());
}

TEST_F(Autostart, EntriesSwitchedOffByTheDesktopCountAsOff) {
  for (std::string line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The entry exists in both cases, yet each of these keys marks it as switched off.
    write_text(entry(), "[Desktop Entry]\nType=Application\nName=P\nExec=p\n" + line + "\n");
    EXPECT_FALSE(component->is_enabled().value()) << line;
  }
}

TEST_F(Autostart, FailuresCarryTheirReason) {
  // A file with no group header cannot be read, and the error names the entry's path.
  write_text(entry(), "garbage without group\n");
  auto state = component->is_enabled();
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().display().find(entry().string()), std::string::npos);

  std::filesystem::remove_all(home() / ".config/autostart");
  // A plain file sits where the folder should be, so enable cannot create its entry. The file is
  // removed afterwards.
  write_text(home() / ".config/autostart", "a file where the folder belongs");
  auto err = component->enable();
  ASSERT_FALSE(err);
  EXPECT_FALSE(err.error().display().empty());
  std::filesystem::remove(home() / ".config/autostart");
}

TEST(Opener, DefaultHandlerGetsTheLink) {
  auto exe = awkward_handler();
  auto schemes = gtk::make_url_scheme_component(
      context_with_schemes({{"desktop", {{"schemes", {"plumora-open-test"}}}}}),
      std::make_shared<ChosenExecutable>(exe));
  // The scheme is registered first so that the opener without a named program finds this handler
  // as the default.
  ASSERT_TRUE(schemes->register_url_scheme("plumora-open-test"));
  Fifo fifo(PrivateHome::root() / "opener.fifo");
  setenv("PLUMORA_TEST_FIFO", fifo.path().c_str(), 1);
  auto opener = gtk::make_opener_component();
  // Spaces, ";" and "$(x)" arrive untouched as one argument, so no shell is involved.
  ASSERT_TRUE(opener->open_in_browser("plumora-open-test://page?q=a b;$(x)", std::nullopt));
  EXPECT_EQ(fifo.read_all(), "plumora-open-test://page?q=a b;$(x)\n");
}

TEST(Opener, NamedProgramGetsTheLinkAsOneArgument) {
  auto exe = awkward_handler();
  Fifo fifo(PrivateHome::root() / "opener-program.fifo");
  setenv("PLUMORA_TEST_FIFO", fifo.path().c_str(), 1);
  auto opener = gtk::make_opener_component();
  // A named program gets the link as one argument, spaces and quotes included.
  ASSERT_TRUE(opener->open_in_browser("https://x.localhost/a b?c=\"d\"&e", exe.string()));
  EXPECT_EQ(fifo.read_all(), "https://x.localhost/a b?c=\"d\"&e\n");
}

TEST(Opener, FailuresAreReported) {
  auto opener = gtk::make_opener_component();
  // Cases: a scheme with no handler, a program that does not exist, and a link with an embedded
  // NUL (a three-byte string) each fail.
  EXPECT_FALSE(opener->open_in_browser("no-handler-scheme-xyz://a", std::nullopt));
  EXPECT_FALSE(opener->open_in_browser("https://a/", "/nonexistent/program"));
  EXPECT_FALSE(opener->open_in_browser(std::string("a\0b", 3), std::nullopt));
}

}  // namespace
}  // namespace plumora::testing
