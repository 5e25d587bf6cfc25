/*
 * Supplies the Linux side of the system services: temporary, executable and per-application data
 * folders, environment lookups, running a program to capture its output or starting one detached,
 * and console writes. Both process methods go through locate, which tries the executable's own
 * folder before the absolute PATH entries, and through SpawnSetup, which resets signal handling
 * for the child. run_process reads both pipes to their end before it waits for the exit, while
 * start_process hands the wait to a detached thread.
 */
#include "platform/gtk/system_services.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "lib/thread.h"
#include "platform/gtk/components_gtk.h"
#include "platform/gtk/xdg.h"

extern char** environ;

namespace plumora::gtk {

namespace {

// is_regular_file follows symlinks, so a link to an executable file counts; access checks the
// execute bit for this process's real user.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Closes what it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The default-signal set and the empty mask only apply when a caller also sets
// POSIX_SPAWN_SETSIGDEF and POSIX_SPAWN_SETSIGMASK, which both process methods do.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // A child starts with the default signal handling, whatever this process ignores or blocks.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The pointers point into command's strings, so the vector is only usable while command lives; the
// trailing null ends the list for posix_spawn.
std::vector<char*> make_argv(const ProcessCommand& command) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads both pipes to their end without letting either fill up and stall the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // A pipe that is finished gets fd -1, which poll skips; if stderr ends first, the loop goes on
  // polling stdout alone until open_count reaches 0.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[8192];
  while (open_count > 0) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Exit status 3 gives 3; a child killed by signal 9 gives 137; -1 means waitpid failed or the
// child neither exited nor was killed by a signal.
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class LinuxSystemServices final : public SystemServices {
 public:
  explicit LinuxSystemServices(std::string identifier) : identifier_(std::move(identifier)) {}

  Result<std::filesystem::path> temp_directory() override {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return make_error(ec.message());
    return dir;
  }

  Result<std::filesystem::path> current_executable_path() override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error(os_error_text(ec.value()));
    return path;
  }

  Result<std::filesystem::path> app_data_directory() override {
    return xdg_data_home() / identifier_;
  }

  EnvValue read_env(std::string_view name) override {
    // An empty name, or one containing '=' or a NUL, cannot be an environment key, so it reads as
    // unset; the two-character view includes the NUL.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
      return {};
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return {};
    // A value that is not valid UTF-8 is reported as such, with no text.
    if (!g_utf8_validate(value, -1, nullptr)) return {EnvValue::State::NotUnicode, {}};
    return {EnvValue::State::Value, value};
  }

  Result<ProcessOutput> run_process(const ProcessCommand& command) override {
    auto path = locate(command.program);
    if (!path) return make_error(os_error_text(ENOENT));
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    // If this pipe fails, the Fd wrappers close the first pipe's ends on return.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnSetup setup;
    // The child reads /dev/null, and the write ends become its stdout and stderr; the pipes' own
    // descriptors are close-on-exec, so the child keeps only the copies.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, 2);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    auto argv = make_argv(command);
    pid_t pid = 0;
    int spawned =
        ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawned != 0) return make_error(os_error_text(spawned));
    // The parent must drop its write ends, or drain would never see end of file and would block
    // after the child exits.
    out_write.reset();
    err_write.reset();

    ProcessOutput output;
    // Reading comes before waiting, so a child that writes more than a pipe holds is not stuck
    // while this process waits for it to exit.
    drain(out_read.fd, err_read.fd, output.stdout_bytes, output.stderr_bytes);
    output.exit_code = wait_for_exit(pid);
    if (output.exit_code < 0) return make_error(os_error_text(errno));
    return output;
  }

  Status start_process(const ProcessCommand& command) override {
    auto path = locate(command.program);
    if (!path) return failure(os_error_text(ENOENT));
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // A session of its own: the child outlives this process and its terminal.
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    auto argv = make_argv(command);
    pid_t pid = 0;
    int spawned =
        ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawned != 0) return failure(os_error_text(spawned));
    // Nobody waits for it; a thread of its own collects the exit so no zombie stays behind.
    // Without one the process still runs: it stays a zombie until this process ends.
    if (auto reaper = start_thread({"reaper"}, [pid] { wait_for_exit(pid); })) reaper->detach();
    return success();
  }

  // The shared mutex keeps one text whole when several threads print through this object, on
  // either stream.
  void print_stdout(std::string_view text) override {
    std::lock_guard lock(console_mutex_);
    write_all(STDOUT_FILENO, text);
  }

  void print_stderr(std::string_view text) override {
    std::lock_guard lock(console_mutex_);
    write_all(STDERR_FILENO, text);
  }

 private:
  // The executable's own folder is tried before PATH; an unset PATH falls back to "/usr/bin:/bin".
  std::optional<std::filesystem::path> locate(const std::string& program) {
    std::filesystem::path own_folder;
    if (auto exe = current_executable_path(); exe.ok()) own_folder = exe->parent_path();
    const char* search = std::getenv("PATH");
    return resolve_program(program, own_folder, search ? search : "/usr/bin:/bin");
  }

  std::string identifier_;
  std::mutex console_mutex_;
};

}  // namespace

// A name with a slash is taken as a path, relative to the current folder if not absolute;
// otherwise the first executable match wins. For "ls" and the search path "/opt/x::bin:/usr/bin",
// /opt/x/ls is tried, "" and "bin" are skipped, then /usr/bin/ls.
std::optional<std::filesystem::path> resolve_program(std::string_view program,
                                                     const std::filesystem::path& own_folder,
                                                     std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::filesystem::path path(program);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  if (!own_folder.empty() && is_executable_file(own_folder / program)) return own_folder / program;
  while (true) {
    size_t colon = search_path.find(':');
    // For the last entry colon is npos, and substr gives the rest of the string.
    std::string_view entry = search_path.substr(0, colon);
    // An empty or relative entry would make the current folder decide what runs: skipped.
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path dir(entry);
      if (is_executable_file(dir / program)) return dir / program;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The configured identifier names the application's folder under the XDG data home.
std::shared_ptr<SystemServices> make_system_services(const ApplicationContext& context) {
  return std::make_shared<LinuxSystemServices>(context.config.identifier);
}

}  // namespace plumora::gtk
