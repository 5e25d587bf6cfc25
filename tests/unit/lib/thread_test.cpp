/*
 * Tests start_thread: the thread gets the asked name and stack size, it can be joined or detached,
 * an owned handle joins it when destroyed, and a stack size the system refuses comes back as an
 * error carrying the system's message.
 */
#include "lib/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

namespace plumora {
namespace {

TEST(Thread, StartsNamedWithTheAskedStackAndIsJoined) {
  std::string name;
  size_t stack = 0;
  // 8u << 20 is 8 MiB.
  auto thread = start_thread({"a-long-thread-name", 8u << 20}, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread.ok()) << thread.error().text;
  EXPECT_TRUE(thread->joinable());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(name, "a-long-thread-n");  // Linux keeps 15 bytes
  // The system may round the stack size up, so the check is only a lower bound.
  EXPECT_GE(stack, 8u << 20);
}

TEST(Thread, ADetachedThreadRunsAndAnOwnedOneIsJoinedWhenItGoes) {
  std::atomic<bool> detached_ran{false};
  auto detached = start_thread({"detached"}, [&] {
    detached_ran = true;
    detached_ran.notify_all();
  });
  ASSERT_TRUE(detached.ok());
  detached->detach();
  // Blocks until the flag is no longer false, so the test cannot end before the detached thread
  // has run.
  detached_ran.wait(false);

  bool owned_ran = false;
  {
    auto owned = start_thread({"owned"}, [&] { owned_ran = true; });
    ASSERT_TRUE(owned.ok());
  }
  // The handle's destruction at the closing brace joins the thread, so the write is done by here.
  EXPECT_TRUE(owned_ran);
}

TEST(Thread, AStackTheSystemRefusesIsAnError) {
  // One byte is below any stack minimum; EINVAL's text comes back as the error.
  auto thread = start_thread({"tiny", 1}, [] {});
  ASSERT_FALSE(thread.ok());
  EXPECT_EQ(thread.error().text, "Invalid argument");
}

}  // namespace
}  // namespace plumora
