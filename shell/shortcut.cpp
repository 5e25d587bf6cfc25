/*
 * Makes a desktop shortcut to the running program by filling a one-line PowerShell script and
 * running it in a hidden process. Both paths pass through escape_powershell_single_quotes before
 * shortcut_script puts them into the template's single-quoted strings. create_desktop_shortcut
 * waits for the process, turns a non-zero exit into an error carrying PowerShell's error output,
 * and shows a notification on success.
 */
#include "shell/shortcut.h"

#include <array>
#include <filesystem>
#include <string>
#include <utility>

#include "config/identity.h"
#include "platform/system.h"

namespace plumora {

namespace {

// U+0027 and the four typographic quotes that PowerShell treats the same way.
constexpr std::array<std::string_view, 5> POWERSHELL_SINGLE_QUOTES = {"'", "\u2018", "\u2019",
                                                                      "\u201A", "\u201B"};

}  // namespace

std::string escape_powershell_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // The loop walks the text in bytes. A typographic quote is three UTF-8 bytes, so a match
  // advances by the quote's own length. Any other byte is copied alone, which keeps other
  // multibyte characters whole. Example: "it's" becomes "it''s", and "a’b" keeps both of its
  // three-byte quotes side by side.
  while (i < text.size()) {
    bool matched = false;
    for (std::string_view quote : POWERSHELL_SINGLE_QUOTES) {
      if (text.substr(i).starts_with(quote)) {
        out.append(quote);
        out.append(quote);
        i += quote.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

std::string shortcut_script(std::string_view escaped_executable, std::string_view escaped_folder) {
  const std::array<std::string_view, 3> fill = {escaped_executable, escaped_folder,
                                                escaped_executable};
  std::string script;
  size_t from = 0;
  // Each pass copies the template text up to the next "{}", then the value, and resumes two
  // characters later. For "C:\A\p.exe" in "C:\A" this gives TargetPath='C:\A\p.exe',
  // WorkingDirectory='C:\A' and IconLocation='C:\A\p.exe,0'.
  for (std::string_view value : fill) {
    const size_t at = SHORTCUT_SCRIPT_TEMPLATE.find("{}", from);
    script.append(SHORTCUT_SCRIPT_TEMPLATE.substr(from, at - from));
    script.append(value);
    from = at + 2;
  }
  script.append(SHORTCUT_SCRIPT_TEMPLATE.substr(from));
  return script;
}

Status create_desktop_shortcut(const ApplicationHandle& app) {
  auto executable = current_executable_path(app);
  if (!executable) return std::move(executable).take_error();
  const std::string escaped_executable = escape_powershell_single_quotes(path_display(*executable));
  // A path that is only a root has no file part, so there is no program folder to use as the
  // working directory.
  if (!executable->has_relative_path()) return failure("无法定位程序目录");
  const std::filesystem::path folder = executable->parent_path();
  const std::string escaped_folder = escape_powershell_single_quotes(path_display(folder));

  ProcessCommand command;
  command.program = std::string(SHORTCUT_PROGRAM);
  command.args = {"-NoProfile",       "-NonInteractive",
                  "-ExecutionPolicy", "Bypass",
                  "-Command",         shortcut_script(escaped_executable, escaped_folder)};
  command.creation_flags = CREATE_NO_WINDOW;
  auto output = run_process(app, command);
  if (!output) return std::move(output).take_error();
  if (output->exit_code != 0) {
    // The callers' console line ends with a line break of its own.
    std::string text = utf8_lossy(output->stderr_bytes);
    // Only one trailing line break is removed, either CRLF or LF. Breaks inside the text stay.
    if (text.ends_with("\r\n")) {
      text.resize(text.size() - 2);
    } else if (text.ends_with('\n')) {
      text.pop_back();
    }
    return BoxedError{std::move(text)};
  }

  (void)show_notification(app, "快捷方式已创建",
                          "已在桌面创建 " + std::string(PRODUCT_NAME) + " 快捷方式。");
  return success();
}

}  // namespace plumora
