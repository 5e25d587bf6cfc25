#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/components/test_support.h"

namespace plumora::testing {
namespace {

const std::string PROBE = PLUMORA_SINGLE_INSTANCE_PROBE;

std::string unique_identifier() {
  return std::string("com.plumora.test.") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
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
  EXPECT_TRUE(std::filesystem::exists(run / (id + "-sim")));
  EXPECT_TRUE(std::filesystem::exists(run / (id + "-sic")));

  Running next({PROBE, id});
  ASSERT_EQ(next.line(), "first");
  EXPECT_EQ(run_to_end({PROBE, id, "x"}).out, "second\n");
  auto message = nlohmann::json::parse(next.line().value_or("{}"));
  EXPECT_EQ(message["args"], nlohmann::json({PROBE, id, "x"}));
}

TEST(SingleInstance, ForeignFileAtTheSocketNameIsReplaced) {
  std::string id = unique_identifier();
  write_text(PrivateHome::root() / "run" / (id + "-sic"), "left over");
  Running first({PROBE, id});
  ASSERT_EQ(first.line(), "first");
  EXPECT_EQ(run_to_end({PROBE, id}).out, "second\n");
}

TEST(SingleInstance, MalformedMessagesAreIgnored) {
  std::string id = unique_identifier();
  Running first({PROBE, id});
  ASSERT_EQ(first.line(), "first");
  auto socket = (PrivateHome::root() / "run" / (id + "-sic")).string();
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

}  // namespace
}  // namespace plumora::testing
