#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/session_mirror.h"

namespace plumora {
namespace {

// The browser tests load shell/session_mirror.js; this pins that the program ships that text.
TEST(SessionMirrorScript, IsTheScriptFileByteForByte) {
  std::ifstream in(std::string(PLUMORA_SOURCE_DIR) + "/shell/session_mirror.js", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(SESSION_MIRROR_SCRIPT, text.str());
}

}  // namespace
}  // namespace plumora
