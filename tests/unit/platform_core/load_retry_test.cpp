// The failure page's retries: the schedule, and which events start, hold back and end them.
#include "platform/load_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumora {
namespace {

using std::chrono::seconds;

TEST(RetryDelay, GrowsThenStaysAtAMinute) {
  const std::vector<seconds> expected = {seconds(5),  seconds(15), seconds(30),
                                         seconds(60), seconds(60), seconds(60)};
  for (unsigned n = 1; n <= expected.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(retry_delay(n), expected[n - 1]);
  }
  EXPECT_EQ(retry_delay(1000), seconds(60));
}

const std::string A = "http://www.plumora.localhost/new-web/userlogin";
const std::string B = "http://www.plumora.localhost/new-web/welcome/page";

// One event and what it answers: the wait for "fail", the address for "due" ("" for none).
struct Step {
  enum Kind { Fail, Start, Load, Due } kind;
  std::string address;  // Fail
  std::string answer;
};

std::string play(LoadRetry& retry, const Step& step) {
  switch (step.kind) {
    case Step::Fail:
      return std::to_string(retry.failed(step.address).count()) + "s";
    case Step::Start:
      retry.started();
      return "";
    case Step::Load:
      retry.loaded();
      return "";
    case Step::Due:
      return retry.due().value_or("");
  }
  return "?";
}

TEST(LoadRetry, Sequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"each failure in a row waits longer; each due time retries the address once",
       {{Step::Fail, A, "5s"},
        {Step::Due, "", A},
        {Step::Due, "", ""},
        {Step::Start},
        {Step::Fail, A, "15s"},
        {Step::Due, "", A},
        {Step::Start},
        {Step::Fail, A, "30s"},
        {Step::Start},
        {Step::Fail, A, "60s"},
        {Step::Start},
        {Step::Fail, A, "60s"}}},
      {"a retry that loads ends the retries, and the next failure starts again at 5 s",
       {{Step::Fail, A, "5s"},
        {Step::Due, "", A},
        {Step::Start},
        {Step::Load},
        {Step::Due, "", ""},
        {Step::Fail, B, "5s"},
        {Step::Due, "", B}}},
      {"a load under way (the page's button) is not cut short by a due time",
       {{Step::Fail, A, "5s"},
        {Step::Start},
        {Step::Due, "", ""},
        {Step::Fail, A, "15s"},
        {Step::Due, "", A}}},
      {"a later failure of another address replaces the one retried",
       {{Step::Fail, A, "5s"}, {Step::Start}, {Step::Fail, B, "15s"}, {Step::Due, "", B}}},
      {"nothing failed: nothing to retry, and a start or a load changes nothing",
       {{Step::Due, "", ""}, {Step::Start}, {Step::Load}, {Step::Due, "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadRetry retry;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      EXPECT_EQ(play(retry, c.steps[i]), c.steps[i].answer);
    }
  }
}

}  // namespace
}  // namespace plumora
