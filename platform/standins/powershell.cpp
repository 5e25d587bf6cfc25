// Stands in for Windows PowerShell running the one-line desktop-shortcut script:
//   powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>
// It reads the script's single-quoted shortcut name, TargetPath, WorkingDirectory and
// IconLocation and writes the shortcut in this desktop's form: a launchable desktop entry in the
// user's desktop folder, replacing an older one. Its path goes to standard output. A script of
// any other shape is refused without touching anything.
#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/xdg.h"

namespace {

namespace fs = std::filesystem;

void complain(const std::string& text) {
  std::fprintf(stderr, "powershell: %s\n", text.c_str());
}

// The five characters PowerShell takes as a single quote, as UTF-8.
size_t single_quote_at(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '\'') return 1;
  // U+2018..U+201B: E2 80 98..9B
  if (pos + 2 < text.size() && static_cast<unsigned char>(text[pos]) == 0xE2 &&
      static_cast<unsigned char>(text[pos + 1]) == 0x80) {
    auto third = static_cast<unsigned char>(text[pos + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
}

// Reads a single-quoted string at pos. Inside it a quote character followed by another stands
// for the second one, as PowerShell reads it.
std::optional<std::string> single_quoted(std::string_view text, size_t& pos) {
  size_t open = single_quote_at(text, pos);
  if (!open) return std::nullopt;
  pos += open;
  std::string value;
  while (pos < text.size()) {
    size_t quote = single_quote_at(text, pos);
    if (!quote) {
      value += text[pos++];
      continue;
    }
    size_t next = single_quote_at(text, pos + quote);
    if (!next) {
      pos += quote;
      return value;
    }
    value.append(text.substr(pos + quote, next));
    pos += quote + next;
  }
  return std::nullopt;  // unterminated
}

bool literal(std::string_view text, size_t& pos, std::string_view expected) {
  if (text.substr(pos, expected.size()) != expected) return false;
  pos += expected.size();
  return true;
}

struct Shortcut {
  std::string file_name;
  std::string target;
  std::string working_directory;
  std::string icon;
};

std::optional<Shortcut> parse_script(std::string_view script) {
  Shortcut s;
  size_t pos = 0;
  std::optional<std::string> value;
  auto quoted_value = [&](std::string& out) {
    value = single_quoted(script, pos);
    if (!value) return false;
    out = *value;
    return true;
  };
  std::string icon_location;
  if (!literal(script, pos, "$d=[Environment]::GetFolderPath('Desktop'); $lnk=Join-Path $d ") ||
      !quoted_value(s.file_name) ||
      !literal(script, pos,
               "; $s=(New-Object -ComObject WScript.Shell).CreateShortcut($lnk); $s.TargetPath=") ||
      !quoted_value(s.target) || !literal(script, pos, "; $s.WorkingDirectory=") ||
      !quoted_value(s.working_directory) || !literal(script, pos, "; $s.IconLocation=") ||
      !quoted_value(icon_location) || !literal(script, pos, "; $s.Save(); Write-Output $lnk") ||
      pos != script.size())
    return std::nullopt;
  // "path,index": the icon is the file's first icon.
  size_t comma = icon_location.rfind(',');
  if (comma == std::string::npos || icon_location.substr(comma) != ",0") return std::nullopt;
  s.icon = icon_location.substr(0, comma);
  return s;
}

std::optional<std::string> check(const Shortcut& s) {
  if (s.file_name.size() <= 4 || s.file_name.substr(s.file_name.size() - 4) != ".lnk" ||
      s.file_name.find('/') != std::string::npos || s.file_name[0] == '.')
    return "the shortcut name must be a plain file name ending in .lnk: " + s.file_name;
  if (s.target.empty() || s.target[0] != '/') return "the target must be an absolute path";
  if (s.working_directory.empty() || s.working_directory[0] != '/')
    return "the working folder must be an absolute path";
  for (const auto& text : {s.file_name, s.target, s.working_directory, s.icon})
    if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr))
      return "the script is not valid UTF-8";
  return std::nullopt;
}

fs::path desktop_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  return dir ? fs::path(dir) : plumora::gtk::home_directory() / "Desktop";
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const expected[] = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                         "Bypass", "-Command"};
  bool shape = argc == 7;
  for (int i = 0; shape && i < 5; ++i) shape = std::strcmp(argv[i + 1], expected[i]) == 0;
  if (!shape) {
    complain(
        "usage: powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>");
    return 1;
  }
  auto shortcut = parse_script(argv[6]);
  if (!shortcut) {
    complain("this script is not supported here");
    return 1;
  }
  if (auto problem = check(*shortcut)) {
    complain(*problem);
    return 1;
  }

  fs::path folder = desktop_folder();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    complain("the desktop folder does not exist: " + folder.string());
    return 1;
  }
  std::string stem = shortcut->file_name.substr(0, shortcut->file_name.size() - 4);
  fs::path file = folder / (stem + ".desktop");

  using plumora::gtk::desktop_entry_value;
  using plumora::gtk::desktop_exec_argument;
  std::string entry = "[Desktop Entry]\nType=Application\n";
  entry += "Name=" + desktop_entry_value(stem) + "\n";
  entry += "Exec=" + desktop_entry_value(desktop_exec_argument(shortcut->target)) + "\n";
  entry += "Path=" + desktop_entry_value(shortcut->working_directory) + "\n";
  entry += "Terminal=false\n";
  // Only a picture can be a desktop entry's icon. The program's own first icon is the one it
  // installs in the icon theme under its identifier, which also names its windows' class.
  for (const char* picture : {".png", ".svg", ".xpm"}) {
    if (shortcut->icon.size() > 4 && shortcut->icon.ends_with(picture))
      entry += "Icon=" + desktop_entry_value(shortcut->icon) + "\n";
  }
  if (shortcut->icon == shortcut->target) {
    entry += "Icon=" + desktop_entry_value(PLUMORA_APPLICATION_ID) + "\n";
    entry += "StartupWMClass=" + desktop_entry_value(PLUMORA_APPLICATION_ID) + "\n";
  }
  // A desktop entry on the desktop must be executable to be launched.
  if (auto status = plumora::gtk::replace_file_contents(file, entry, 0755); !status.ok()) {
    complain(status.error().display());
    return 1;
  }
  std::printf("%s\n", file.c_str());
  return 0;
}
