#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/components/test_support.h"

namespace plumora::testing {
namespace {

const std::string PROBE = PLUMORA_SINGLE_INSTANCE_PROBE;

std::string unique_identifier() {
  return std::string("com.plumora.test.") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The names' stem: the identifier and the user id.
std::string user_name(const std::string& identifier) {
  return identifier + "-" + std::to_string(::geteuid());
}

std::filesystem::path runtime_dir() {
  return PrivateHome::root() / "run";
}

// Polls a condition of the file system or of another process, with a generous guard.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds guard = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// User and system time a process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// A connection that may wait in the listener's queue; -1 when the queue is full.
int connect_without_waiting(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end has closed the connection within the guard.
bool closed_by_peer(int fd, int guard_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, guard_ms) != 1) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(SingleInstance, SecondLaunchHandsItsCommandLineToTheFirst) {
  std::string id = unique_identifier();
  Running first({PROBE, id});
  ASSERT_EQ(first.line(), "first");

  auto cwd = fresh_dir("second launch dir");
  auto second = run_to_end({PROBE, id, "plumora://open?x=1", "two words", "\xe4\xbd\xa0"}, cwd);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "second\n");

  auto line = first.line();
  ASSERT_TRUE(line.has_value());
  auto message = nlohmann::json::parse(*line);
  EXPECT_EQ(message["cwd"], cwd.string());
  EXPECT_EQ(message["args"],
            nlohmann::json({PROBE, id, "plumora://open?x=1", "two words", "\xe4\xbd\xa0"}));

  // And again: the first instance keeps listening.
  EXPECT_EQ(run_to_end({PROBE, id}).out, "second\n");
  auto again = nlohmann::json::parse(first.line().value_or("{}"));
  EXPECT_EQ(again["args"], nlohmann::json({PROBE, id}));
}

TEST(SingleInstance, CrashedInstanceDoesNotBlockTheNextStart) {
  std::string id = unique_identifier();
  {
    Running crashed({PROBE, id});
    ASSERT_EQ(crashed.line(), "first");
    crashed.kill();  // SIGKILL: lock file and socket stay behind
  }
  auto run = PrivateHome::root() / "run";
  EXPECT_TRUE(std::filesystem::exists(run / (user_name(id) + "-sim")));
  EXPECT_TRUE(std::filesystem::exists(run / (user_name(id) + "-sic")));

  Running next({PROBE, id});
  ASSERT_EQ(next.line(), "first");
  EXPECT_EQ(run_to_end({PROBE, id, "x"}).out, "second\n");
  auto message = nlohmann::json::parse(next.line().value_or("{}"));
  EXPECT_EQ(message["args"], nlohmann::json({PROBE, id, "x"}));
}

TEST(SingleInstance, ForeignFileAtTheSocketNameIsReplaced) {
  std::string id = unique_identifier();
  write_text(PrivateHome::root() / "run" / (user_name(id) + "-sic"), "left over");
  Running first({PROBE, id});
  ASSERT_EQ(first.line(), "first");
  EXPECT_EQ(run_to_end({PROBE, id}).out, "second\n");
}

TEST(SingleInstance, MalformedMessagesAreIgnored) {
  std::string id = unique_identifier();
  Running first({PROBE, id});
  ASSERT_EQ(first.line(), "first");
  auto socket = (PrivateHome::root() / "run" / (user_name(id) + "-sic")).string();
  // Untagged bytes, then a wrong tag, through a plain client; neither reaches the callback.
  auto junk = run_to_end({PLUMORA_SYSTEM_PYTHON, "-c",
                          "import socket,sys\n"
                          "for data in (b'hello', b'other-siw\\0\\x06\\x06\\0\\0x|y\\0'):\n"
                          "  s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]);"
                          " s.sendall(data); s.close()\n",
                          socket});
  ASSERT_EQ(junk.exit_code, 0) << junk.err;
  EXPECT_EQ(run_to_end({PROBE, id, "real"}).out, "second\n");
  auto message = nlohmann::json::parse(first.line().value_or("{}"));
  EXPECT_EQ(message["args"], nlohmann::json({PROBE, id, "real"}));
}

TEST(SingleInstance, FirstInstancePutsBackWhatACleanedFolderTookAway) {
  struct Case {
    const char* name;
    bool lock_too;
    bool whole_folder;
  };
  const Case cases[] = {
      {"socket", false, false},
      {"socket-and-lock", true, false},
      {"whole-folder", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short: the socket's path must fit a socket address.
    std::string id = std::string("com.plumora.test.put-back.") + c.name;
    auto lock = runtime_dir() / (user_name(id) + "-sim");
    auto socket = runtime_dir() / (user_name(id) + "-sic");
    Running first({PROBE, id});
    ASSERT_EQ(first.line(), "first");
    if (c.whole_folder) {
      std::filesystem::remove_all(runtime_dir());
    } else {
      std::filesystem::remove(socket);
      if (c.lock_too) std::filesystem::remove(lock);
    }
    // Without a lock file a launch takes a new lock: wait until the first has put it back.
    // With the lock in place the later launch's own retries cover the wait.
    if (c.lock_too) {
      ASSERT_TRUE(eventually(
          [&] { return std::filesystem::exists(lock) && std::filesystem::exists(socket); }));
    }
    auto later = run_to_end({PROBE, id, c.name});
    EXPECT_EQ(later.exit_code, 0);
    ASSERT_EQ(later.out, "second\n");
    ASSERT_EQ(later.err, "");
    auto message = nlohmann::json::parse(first.line().value_or("{}"));
    EXPECT_EQ(message["args"], nlohmann::json({PROBE, id, c.name}));
  }
}

TEST(SingleInstance, NoLaterLaunchRunsWhileTheLockIsHeld) {
  std::string id = unique_identifier();
  auto socket = runtime_dir() / (user_name(id) + "-sic");
  Running first({PROBE, id});
  ASSERT_EQ(first.line(), "first");
  // Stopped, the first cannot put its socket back: the later launch gives up, and ends.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  std::filesystem::remove(socket);
  auto later = run_to_end({PROBE, id, "lost"});
  ::kill(first.pid(), SIGCONT);
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.out, "second\n");
  EXPECT_EQ(later.err, "[single-instance] another instance is running but does not answer on " +
                           socket.string() + "\n");

  // Running again, the first is reached again; the lost launch's message never arrived.
  EXPECT_EQ(run_to_end({PROBE, id, "found"}).out, "second\n");
  auto message = nlohmann::json::parse(first.line().value_or("{}"));
  EXPECT_EQ(message["args"], nlohmann::json({PROBE, id, "found"}));
}

// Where no runtime folder of the user's own exists, users share one world-writable folder with
// the sticky bit: each user still has one instance of their own, reached by their own launches.
TEST(SingleInstance, UsersSharingARuntimeFolderHaveOneInstanceEach) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root to run a launch as another user";
  // Short: the socket's path must fit a socket address.
  std::string id = "com.plumora.test.shared";
  // Under the private root, which the other user may pass through but not list.
  auto shared = fresh_dir("shared-run");
  ASSERT_EQ(::chmod(PrivateHome::root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string runtime = "XDG_RUNTIME_DIR=" + shared.string();
  auto as_root = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", runtime, PROBE, id});
    return args;
  };
  auto as_other = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", runtime, "/usr/bin/setpriv", "--reuid=65534",
                               "--regid=65534", "--clear-groups", PROBE, id});
    return args;
  };
  // A later launch that wrongly became an instance of its own would never end.
  auto launch = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "60"});
    return run_to_end(args);
  };

  Running root_first(as_root({}));
  ASSERT_EQ(root_first.line(), "first");
  Running other_first(as_other({}));
  ASSERT_EQ(other_first.line(), "first");

  // Each later launch reaches its own user's instance, every time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto other_later = launch(as_other({"other"}));
    EXPECT_EQ(other_later.exit_code, 0);
    ASSERT_EQ(other_later.out, "second\n") << other_later.err;
    EXPECT_EQ(nlohmann::json::parse(other_first.line().value_or("{}"))["args"].back(), "other");
    auto root_later = launch(as_root({"root"}));
    ASSERT_EQ(root_later.out, "second\n") << root_later.err;
    EXPECT_EQ(nlohmann::json::parse(root_first.line().value_or("{}"))["args"].back(), "root");
  }
}

TEST(SingleInstance, IdleConnectionsAreDroppedAndAFullFileTableDoesNotStopListening) {
  std::string id = "com.plumora.test.idle";
  auto socket = runtime_dir() / (user_name(id) + "-sic");
  constexpr int LIMIT = 32;
  Running first({"/bin/sh", "-c", "ulimit -n " + std::to_string(LIMIT) + " && exec \"$0\" \"$@\"",
                 PROBE, id});
  ASSERT_EQ(first.line(), "first");
  ASSERT_TRUE(std::filesystem::exists(socket));
  pid_t pid = first.pid();

  // Connections that send part of a message and then nothing, until the first instance has
  // no descriptor left; while its queue is full, the next one waits for a turn.
  std::vector<int> idle;
  ASSERT_TRUE(eventually([&] {
    int fd = connect_without_waiting(socket);
    if (fd >= 0) {
      ::send(fd, id.data(), id.size(), MSG_NOSIGNAL);
      idle.push_back(fd);
    }
    return open_descriptors(pid) >= LIMIT;
  })) << "the file table never filled: "
      << open_descriptors(pid);

  // While the table is full the first instance waits rather than spins, and it drops every
  // connection that does not finish its message, those it could not accept at first too.
  auto wall_start = std::chrono::steady_clock::now();
  double cpu_start = cpu_seconds(pid);
  auto guard_end = wall_start + std::chrono::seconds(40);
  size_t dropped = 0;
  for (int fd : idle) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        guard_end - std::chrono::steady_clock::now());
    if (closed_by_peer(fd, static_cast<int>(std::max<int64_t>(left.count(), 0)))) ++dropped;
    ::close(fd);
  }
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  double cpu = cpu_seconds(pid) - cpu_start;
  EXPECT_EQ(dropped, idle.size());
  EXPECT_LT(cpu, 0.5 * wall) << cpu << " s of CPU in " << wall << " s";

  auto later = run_to_end({PROBE, id, "after"});
  ASSERT_EQ(later.out, "second\n") << later.err;
  auto message = nlohmann::json::parse(first.line().value_or("{}"));
  EXPECT_EQ(message["args"], nlohmann::json({PROBE, id, "after"}));
}

}  // namespace
}  // namespace plumora::testing
