// What the component tests share: a private home with its XDG folders, child processes driven
// through GSubprocess, and the main loop run until a condition holds.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace plumora::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh home folder with its XDG variables pointing inside it, for the whole test process.
// Set before anything reads the environment (GIO caches the folders on first use).
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/plumora-components-XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "home/Desktop");
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "home/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "home/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    // Only the test's own applications folder, so a handler found is the one we wrote.
    setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "etc").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static const std::filesystem::path& root() { return root_; }

 private:
  static inline std::filesystem::path root_;
};

inline std::filesystem::path home() {
  return PrivateHome::root() / "home";
}

// A fresh folder under the private root.
inline std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = PrivateHome::root() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end, no standard input, both outputs captured.
inline Finished run_to_end(const std::vector<std::string>& argv,
                           const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  if (cwd) g_subprocess_launcher_set_cwd(launcher, cwd->c_str());
  std::vector<const gchar*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  g_object_unref(launcher);
  Finished result;
  if (!process) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
    g_error_free(error);
    return result;
  }
  gchar* out = nullptr;
  gchar* err = nullptr;
  g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, &err, nullptr);
  result.exit_code =
      g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
  result.out = out ? out : "";
  result.err = err ? err : "";
  g_free(out);
  g_free(err);
  g_object_unref(process);
  return result;
}

// A program left running, read line by line from its standard output.
class Running {
 public:
  explicit Running(const std::vector<std::string>& argv) {
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!process_) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
      g_error_free(error);
      return;
    }
    lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  }
  ~Running() {
    if (process_) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(lines_);
      g_object_unref(process_);
    }
  }
  // The next line, or nothing at the end of the output.
  std::optional<std::string> line() {
    if (!process_) return std::nullopt;
    gchar* text = g_data_input_stream_read_line_utf8(lines_, nullptr, nullptr, nullptr);
    if (!text) return std::nullopt;
    std::string result = text;
    g_free(text);
    return result;
  }
  void kill() {
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
  }
  pid_t pid() const {
    const gchar* id = process_ ? g_subprocess_get_identifier(process_) : nullptr;
    return id ? static_cast<pid_t>(std::atoi(id)) : -1;
  }
  int wait() {
    g_subprocess_wait(process_, nullptr, nullptr);
    return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
  }

 private:
  GSubprocess* process_ = nullptr;
  GDataInputStream* lines_ = nullptr;
};

}  // namespace plumora::testing

namespace plumora::testing {

// A named pipe: a child writes to it, the test blocks until the child has written and closed.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    if (mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
  }
  ~Fifo() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }
  // Everything one writer sends, up to its close. A writer that never comes fails the test
  // after a generous guard instead of hanging it.
  std::string read_all() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open " << path_;
      return {};
    }
    std::string text;
    bool writer_seen = false;
    char buffer[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) {
        ADD_FAILURE() << "nothing arrived on " << path_;
        break;
      }
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        writer_seen = true;
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 && writer_seen) {
        break;  // the writer closed
      } else if (n == 0) {
        // No writer yet: a hang-up before any writer; wait for one to open.
        pollfd again{fd, POLLIN, 0};
        ::poll(&again, 1, 100);
      } else if (errno != EINTR && errno != EAGAIN) {
        break;
      }
    }
    ::close(fd);
    return text;
  }
  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }

 private:
  std::filesystem::path path_;
};

// A folder that cannot be written, even by root: a read-only bind mount of it onto itself, in a
// mount namespace of the calling thread's own (its mounts never reach the rest of the system).
// Undone when it goes.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    mounted_ = own_namespace && ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_ &&
        ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
      return;
    ADD_FAILURE() << "cannot make " << dir_ << " read-only: " << std::strerror(errno);
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

inline void make_script(const std::filesystem::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the default main loop until the condition holds; a generous guard (30 s) keeps a broken
// test from hanging. Returns whether it holds.
template <class Condition>
bool pump_until(Condition condition) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      30,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!condition() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return condition();
}

}  // namespace plumora::testing
