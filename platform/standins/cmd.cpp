// Stands in for "cmd /C <batch file>" and runs the update batch file: "@echo off" (optionally
// "& chcp 65001 >nul"), "ping -n N 127.0.0.1 >nul" as a wait of N-1 seconds, "move /y" of one
// quoted path over another, "start" with an empty title and a quoted program, and "del" of the
// batch file itself. "%%" reads as "%" and "%~f0" as the batch file's full path. The whole file
// is read first; a line of any other form refuses the whole file before anything runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct EchoOff {};
struct Wait {
  int seconds;
};
struct Move {
  std::string from, to;
};
struct Start {
  std::string program;
};
struct DeleteSelf {};
using Command = std::variant<EchoOff, Wait, Move, Start, DeleteSelf>;

void complain(const std::string& text) {
  std::fprintf(stderr, "cmd: %s\n", text.c_str());
}

// Expands "%%" and "%~f0"; any other "%" is a variable this stand-in does not know.
std::optional<std::string> expand(const std::string& line, const std::string& self) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out += line[i];
    } else if (line.compare(i, 2, "%%") == 0) {
      out += '%';
      ++i;
    } else if (line.compare(i, 4, "%~f0") == 0) {
      out += self;
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Reads `"text"` at pos; cmd has no escapes inside quotes.
std::optional<std::string> quoted(const std::string& text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  size_t end = text.find('"', pos + 1);
  if (end == std::string::npos) return std::nullopt;
  std::string value = text.substr(pos + 1, end - pos - 1);
  pos = end + 1;
  return value;
}

bool starts_with(const std::string& text, const char* prefix, size_t& pos) {
  size_t n = std::strlen(prefix);
  if (text.compare(0, n, prefix) != 0) return false;
  pos = n;
  return true;
}

std::optional<Command> parse(const std::string& raw, const std::string& self) {
  if (raw == "@echo off" || raw == "@echo off & chcp 65001 >nul") return EchoOff{};
  if (raw == "del \"%~f0\"") return DeleteSelf{};
  auto line = expand(raw, self);
  if (!line) return std::nullopt;
  size_t pos = 0;
  if (starts_with(*line, "ping -n ", pos)) {
    size_t end = line->find(' ', pos);
    if (end == std::string::npos || line->substr(end) != " 127.0.0.1 >nul") return std::nullopt;
    std::string count = line->substr(pos, end - pos);
    if (count.empty() || count.size() > 4 ||
        count.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    int n = std::stoi(count);
    if (n < 1) return std::nullopt;
    return Wait{n - 1};
  }
  if (starts_with(*line, "move /y ", pos)) {
    auto from = quoted(*line, pos);
    if (!from || pos >= line->size() || (*line)[pos] != ' ') return std::nullopt;
    ++pos;
    auto to = quoted(*line, pos);
    if (!to || pos != line->size() || from->empty() || to->empty()) return std::nullopt;
    return Move{*from, *to};
  }
  if (starts_with(*line, "start \"\" ", pos)) {
    auto program = quoted(*line, pos);
    if (!program || pos != line->size() || program->empty()) return std::nullopt;
    return Start{*program};
  }
  return std::nullopt;
}

// Moves one file over another; the replaced file's permissions stay, so a moved-in program can
// still be started under the old name.
bool move_over(const Move& move) {
  struct stat target;
  bool had_target = ::stat(move.to.c_str(), &target) == 0;
  std::error_code ec;
  fs::rename(move.from, move.to, ec);
  if (ec == std::errc::cross_device_link) {
    fs::copy_file(move.from, move.to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(move.from, ec);
  }
  if (ec) {
    complain("move " + move.from + " -> " + move.to + ": " + ec.message());
    return false;
  }
  if (had_target) ::chmod(move.to.c_str(), target.st_mode & 07777);
  return true;
}

bool start_detached(const Start& start) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(start.program.c_str()), nullptr};
  pid_t pid = 0;
  int result = ::posix_spawn(&pid, start.program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (result != 0) {
    complain("start " + start.program + ": " + std::strerror(result));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "/C") != 0 && std::strcmp(argv[1], "/c") != 0)) {
    complain("usage: cmd /C <batch file>");
    return 2;
  }
  std::error_code ec;
  fs::path batch = fs::absolute(argv[2], ec).lexically_normal();
  std::ifstream in(batch, std::ios::binary);
  if (ec || !in) {
    complain(std::string("cannot read ") + argv[2]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  in.close();

  std::vector<Command> commands;
  std::istringstream lines(text.str());
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto command = parse(line, batch.string());
    if (!command) {
      complain("line " + std::to_string(number) + " is not supported: " + line);
      return 1;
    }
    commands.push_back(*command);
  }

  // Like cmd, a failed step is reported and the next one still runs.
  int status = 0;
  for (const auto& command : commands) {
    if (auto* wait = std::get_if<Wait>(&command)) {
      std::this_thread::sleep_for(std::chrono::seconds(wait->seconds));
    } else if (auto* move = std::get_if<Move>(&command)) {
      if (!move_over(*move)) status = 1;
    } else if (auto* start = std::get_if<Start>(&command)) {
      if (!start_detached(*start)) status = 1;
    } else if (std::holds_alternative<DeleteSelf>(command)) {
      if (::unlink(batch.c_str()) != 0) {
        complain("del " + batch.string() + ": " + std::strerror(errno));
        status = 1;
      }
    }
  }
  return status;
}
