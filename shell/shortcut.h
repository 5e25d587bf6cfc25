// The desktop shortcut to the running program, made by a hidden PowerShell process.
#pragma once

#include <string>
#include <string_view>

#include "platform/application.h"

namespace plumora {

inline constexpr std::string_view SHORTCUT_PROGRAM = "powershell";
// Three {}: the escaped executable path, its escaped folder, the escaped executable path.
inline constexpr std::string_view SHORTCUT_SCRIPT_TEMPLATE =
    "$d=[Environment]::GetFolderPath('Desktop'); $lnk=Join-Path $d 'PlumoraOrvane.lnk'; "
    "$s=(New-Object -ComObject WScript.Shell).CreateShortcut($lnk); $s.TargetPath='{}'; "
    "$s.WorkingDirectory='{}'; $s.IconLocation='{},0'; $s.Save(); Write-Output $lnk";

// Waits for PowerShell on the caller's thread; on success shows a notification. The error's
// text is what the callers print: PowerShell's error output without its last line break.
Status create_desktop_shortcut(const ApplicationHandle& app);

// Doubles every character that PowerShell reads as a single quote (U+0027 and U+2018 to
// U+201B), so that the text stays one single-quoted string.
std::string escape_powershell_single_quotes(std::string_view text);

// The one-line script for an executable path and its folder (both already escaped).
std::string shortcut_script(std::string_view escaped_executable, std::string_view escaped_folder);

}  // namespace plumora
