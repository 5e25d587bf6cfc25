// One running instance per user. The names carry the user id ("<identifier>-<uid>-sim"), so that
// users who share a runtime folder do not meet each other's. The lock file ("-sim") is held with
// flock for the life of the first instance, so a crashed instance frees it by dying; the socket
// ("-sic") carries later launches' command lines to it, each message opened with the tag
// "<identifier>-siw". While the lock is held no later launch runs the application, and the first
// instance puts its lock file and socket back when something (a cleaned runtime folder) takes them
// away.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/gtk/components_gtk.h"
#include "platform/gtk/xdg.h"

namespace plumora::gtk {

namespace {
constexpr std::string_view LOCK_SUFFIX = "-sim";
constexpr std::string_view SOCKET_SUFFIX = "-sic";
constexpr std::string_view TAG_SUFFIX = "-siw";
constexpr uint32_t MESSAGE_CODE = 1542;
constexpr size_t MESSAGE_LIMIT = 1 << 20;
// How long a later launch keeps trying while the first one is still opening its socket, or
// putting back one that went away.
constexpr int CONNECT_ATTEMPTS = 100;
constexpr auto CONNECT_PAUSE = std::chrono::milliseconds(50);
// A later launch sends its whole message at once; a connection still short of it after this
// long is dropped, so idle connections cannot use up the file table.
constexpr guint MESSAGE_DEADLINE_SECONDS = 5;
// When accepting fails for want of file descriptors: wait this long before the next try.
constexpr guint ACCEPT_PAUSE_MS = 250;
// How often the first instance checks that its lock file and socket are still in place.
constexpr guint PLACE_CHECK_SECONDS = 2;
constexpr const char* NOT_DELIVERED =
    "[single-instance] another instance is running but does not answer on ";

std::filesystem::path runtime_directory() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') return dir;
  return xdg_cache_home();
}

std::string message_tag(const std::string& identifier) {
  std::string tag = identifier;
  tag += TAG_SUFFIX;
  tag += '\0';
  return tag;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

int connect_to(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!fill_address(path, address)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // A listener of another user at the name is not this user's instance.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string encode_message(const std::string& identifier, const std::vector<std::string>& argv) {
  std::string text;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  text = ec ? std::string() : cwd.string();
  for (const auto& arg : argv) {
    text += '|';
    text += arg;
  }
  text += '\0';
  std::string message = message_tag(identifier);
  for (int i = 0; i < 4; ++i) message += static_cast<char>((MESSAGE_CODE >> (8 * i)) & 0xFF);
  message += text;
  return message;
}

// The text of a well-formed message, or nothing.
std::optional<std::string> decode_message(const std::string& identifier, const std::string& bytes) {
  std::string tag = message_tag(identifier);
  if (bytes.size() < tag.size() + 5 || bytes.compare(0, tag.size(), tag) != 0) return std::nullopt;
  uint32_t code = 0;
  for (int i = 0; i < 4; ++i)
    code |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[tag.size() + i])) << (8 * i);
  if (code != MESSAGE_CODE || bytes.back() != '\0') return std::nullopt;
  return bytes.substr(tag.size() + 4, bytes.size() - tag.size() - 5);
}

using MessageCallback = std::function<void(std::vector<std::string>, std::string)>;

struct Connection {
  int fd;
  std::string identifier;
  std::shared_ptr<MessageCallback> on_message;
  std::string bytes;
  guint watch = 0;
  guint deadline = 0;
};

gboolean on_connection_readable(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      connection->bytes.append(buffer, static_cast<size_t>(n));
      if (connection->bytes.size() > MESSAGE_LIMIT) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // End of the message (or a broken connection): act on what arrived whole.
    if (n == 0) {
      if (auto text = decode_message(connection->identifier, connection->bytes)) {
        std::vector<std::string> fields;
        size_t start = 0;
        while (true) {
          size_t bar = text->find('|', start);
          fields.push_back(text->substr(start, bar - start));
          if (bar == std::string::npos) break;
          start = bar + 1;
        }
        std::string cwd = std::move(fields.front());
        fields.erase(fields.begin());
        (*connection->on_message)(std::move(fields), std::move(cwd));
      }
    }
    break;
  }
  return G_SOURCE_REMOVE;
}

void free_connection(gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  if (connection->deadline) g_source_remove(connection->deadline);
  ::close(connection->fd);
  delete connection;
}

gboolean on_connection_deadline(gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  connection->deadline = 0;
  g_source_remove(connection->watch);  // frees the connection
  return G_SOURCE_REMOVE;
}

}  // namespace

struct SingleInstance {
  std::string identifier;
  int lock_fd = -1;
  int listen_fd = -1;
  guint source = 0;        // the listener's watch, while accepting
  guint accept_pause = 0;  // the listener's pause, while the file table is full
  guint place_check = 0;
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  dev_t socket_device = 0;
  ino_t socket_inode = 0;
  std::shared_ptr<MessageCallback> on_message;

  ~SingleInstance() {
    if (place_check) g_source_remove(place_check);
    stop_listening(true);
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void stop_listening(bool remove_socket) {
    if (source) g_source_remove(source);
    if (accept_pause) g_source_remove(accept_pause);
    source = accept_pause = 0;
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    // Only our own socket goes; a newer instance may have bound the name since.
    struct stat st;
    if (remove_socket && socket_inode && ::lstat(socket_path.c_str(), &st) == 0 &&
        st.st_dev == socket_device && st.st_ino == socket_inode)
      ::unlink(socket_path.c_str());
    socket_device = 0;
    socket_inode = 0;
  }
};

namespace {

gboolean on_listener_readable(gint fd, GIOCondition, gpointer data);

gboolean on_accept_pause_over(gpointer data) {
  auto* instance = static_cast<SingleInstance*>(data);
  instance->accept_pause = 0;
  instance->source = g_unix_fd_add(instance->listen_fd, G_IO_IN, on_listener_readable, instance);
  return G_SOURCE_REMOVE;
}

gboolean on_listener_readable(gint fd, GIOCondition, gpointer data) {
  auto* instance = static_cast<SingleInstance*>(data);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) {
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
      return G_SOURCE_CONTINUE;
    // The waiting connection stays readable: without a pause this would spin until a
    // descriptor frees up.
    instance->source = 0;
    instance->accept_pause = g_timeout_add(ACCEPT_PAUSE_MS, on_accept_pause_over, instance);
    return G_SOURCE_REMOVE;
  }
  // Only the same user's launches may speak to this instance.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid()) {
    ::close(client);
    return G_SOURCE_CONTINUE;
  }
  auto* connection = new Connection{client, instance->identifier, instance->on_message, {}};
  connection->watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, client,
                                         static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                         on_connection_readable, connection, free_connection);
  connection->deadline =
      g_timeout_add_seconds(MESSAGE_DEADLINE_SECONDS, on_connection_deadline, connection);
  return G_SOURCE_CONTINUE;
}

bool start_listening(SingleInstance& instance) {
  sockaddr_un address;
  if (!fill_address(instance.socket_path, address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Whatever sits at the name was left by an instance that is gone: we hold the lock.
  ::unlink(instance.socket_path.c_str());
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  struct stat st;
  if (::lstat(instance.socket_path.c_str(), &st) == 0) {
    instance.socket_device = st.st_dev;
    instance.socket_inode = st.st_ino;
  }
  instance.listen_fd = fd;
  instance.source = g_unix_fd_add(fd, G_IO_IN, on_listener_readable, &instance);
  return true;
}

bool socket_in_place(const SingleInstance& instance) {
  struct stat st;
  return instance.listen_fd >= 0 && ::lstat(instance.socket_path.c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode) && st.st_dev == instance.socket_device &&
         st.st_ino == instance.socket_inode;
}

// A lock file that was taken away is made anew and locked, so that a later launch finds it
// held. Should another process have locked a new file first, it keeps it.
void put_lock_back(SingleInstance& instance) {
  struct stat held, named;
  if (::fstat(instance.lock_fd, &held) == 0 && ::stat(instance.lock_path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    return;
  int fd = ::open(instance.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  ::close(instance.lock_fd);
  instance.lock_fd = fd;
}

gboolean on_place_check(gpointer data) {
  auto& instance = *static_cast<SingleInstance*>(data);
  // A cleaned runtime folder may be gone as a whole.
  ::mkdir(instance.socket_path.parent_path().c_str(), 0700);
  if (instance.lock_fd >= 0) put_lock_back(instance);
  if (!socket_in_place(instance)) {
    instance.stop_listening(false);
    start_listening(instance);
  }
  return G_SOURCE_CONTINUE;
}

// The first instance from here on: listening, and keeping its lock file and socket in place.
void become_first(SingleInstance& instance) {
  start_listening(instance);
  instance.place_check = g_timeout_add_seconds(PLACE_CHECK_SECONDS, on_place_check, &instance);
}

bool send_to_running(const std::filesystem::path& socket_path, const std::string& message,
                     bool keep_trying) {
  for (int attempt = 0; attempt < (keep_trying ? CONNECT_ATTEMPTS : 1); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(CONNECT_PAUSE);
    int fd = connect_to(socket_path);
    if (fd < 0) continue;
    bool sent = send_all(fd, message);
    ::close(fd);
    if (sent) return true;
  }
  return false;
}

}  // namespace

SingleInstanceStart single_instance_acquire(
    const std::string& identifier, const std::vector<std::string>& argv,
    std::function<void(std::vector<std::string>, std::string)> on_message,
    std::shared_ptr<SingleInstance>& out_instance) {
  out_instance.reset();
  auto dir = runtime_directory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  auto instance = std::make_shared<SingleInstance>();
  instance->identifier = identifier;
  // The user id in the names: a runtime folder shared by several users holds one instance each.
  const std::string base = identifier + "-" + std::to_string(::geteuid());
  instance->socket_path = dir / (base + std::string(SOCKET_SUFFIX));
  instance->on_message = std::make_shared<MessageCallback>(std::move(on_message));
  instance->lock_path = dir / (base + std::string(LOCK_SUFFIX));
  std::string message = encode_message(identifier, argv);

  int lock_fd = ::open(instance->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd >= 0) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      instance->lock_fd = lock_fd;
      become_first(*instance);
      out_instance = std::move(instance);
      return {.first = true, .undelivered = std::nullopt};
    }
    ::close(lock_fd);
    // Another instance holds the lock; it may still be opening its socket, or putting back one
    // that went away. Either way it runs, so this launch must not.
    if (send_to_running(instance->socket_path, message, true)) return {};
    return {.undelivered = make_error(NOT_DELIVERED + instance->socket_path.string())};
  }
  // No lock to be had here: the socket alone decides. A name nobody answers on is stale.
  if (send_to_running(instance->socket_path, message, false)) return {};
  become_first(*instance);
  out_instance = std::move(instance);
  return {.first = true, .undelivered = std::nullopt};
}

}  // namespace plumora::gtk
