// The failure page's retries: the schedule, which events start, hold back and end them, and
// which of them a bound stops.
#include "platform/load_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumora {
namespace {

using std::chrono::seconds;

// retry_delay takes the number of failures in a row, counting from 1. It gives 5, 15 and 30 s,
// then 60 s for the fourth failure and every later one, as the 1000 case shows.
TEST(RetryDelay, GrowsThenStaysAtAMinute) {
  const std::vector<seconds> expected = {seconds(5),  seconds(15), seconds(30),
                                         seconds(60), seconds(60), seconds(60)};
  for (unsigned n = 1; n <= expected.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(retry_delay(n), expected[n - 1]);
  }
  EXPECT_EQ(retry_delay(1000), seconds(60));
}

// The two addresses let the cases tell which failed address is the one retried.
const std::string A = "http://www.plumora.localhost/new-web/userlogin";
const std::string B = "http://www.plumora.localhost/new-web/welcome/page";

// One event and what it answers: the wait for "fail", the address for "due" ("" for none),
// "bounded" for a start that is to get the bound, "stop" for a bound that stops its load.
struct Step {
  enum Kind { Fail, Start, Commit, Load, Due, BoundOut } kind;
  std::string address;  // Fail
  std::string answer;
};

// Turns one step into the text the case expects. Fail gives the wait in seconds, such as "5s";
// Start gives "bounded" only when started() is true; Due gives the address, or "" when due() is
// empty. BoundOut gives "stop" when bound_ran_out() is true, and Commit and Load give "".
std::string play(LoadRetry& retry, const Step& step) {
  switch (step.kind) {
    case Step::Fail:
      return std::to_string(retry.failed(step.address).count()) + "s";
    case Step::Start:
      return retry.started() ? "bounded" : "";
    case Step::Commit:
      retry.committed();
      return "";
    case Step::Load:
      retry.loaded();
      return "";
    case Step::Due:
      return retry.due().value_or("");
    case Step::BoundOut:
      return retry.bound_ran_out() ? "stop" : "";
  }
  // Reached only for a kind outside the enum; "?" matches no expected answer.
  return "?";
}

TEST(LoadRetry, Sequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Steps written as just {Kind} have an empty answer, so a Start written that way must not be
  // bounded. In the first case, the delays after A's successive failures run 5, 15, 30, 60 and 60
  // s, and each due() hands out A only once before returning "".
  const Case cases[] = {
      {"each failure in a row waits longer; each due time retries the address once",
       {{Step::Fail, A, "5s"},
        {Step::Due, "", A},
        {Step::Due, "", ""},
        {Step::Start, "", "bounded"},
        {Step::Fail, A, "15s"},
        {Step::Due, "", A},
        {Step::Start, "", "bounded"},
        {Step::Fail, A, "30s"},
        {Step::Start},
        {Step::Fail, A, "60s"},
        {Step::Start},
        {Step::Fail, A, "60s"}}},
      {"a retry that loads ends the retries, and the next failure starts again at 5 s",
       {{Step::Fail, A, "5s"},
        {Step::Due, "", A},
        {Step::Start, "", "bounded"},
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
      {"a retry that hangs is stopped at its bound, counts as a failure, and the schedule goes on",
       {{Step::Fail, A, "5s"},
        {Step::Due, "", A},
        {Step::Start, "", "bounded"},
        {Step::BoundOut, "", "stop"},
        {Step::BoundOut, "", ""},
        {Step::Fail, A, "15s"},
        {Step::Due, "", A},
        {Step::Start, "", "bounded"},
        {Step::BoundOut, "", "stop"},
        {Step::Fail, A, "30s"},
        {Step::Due, "", A}}},
      {"a retry that has its answer, or that fails first, is not stopped",
       {{Step::Fail, A, "5s"},
        {Step::Due, "", A},
        {Step::Start, "", "bounded"},
        {Step::Commit},
        {Step::BoundOut, "", ""},
        {Step::Fail, A, "15s"},
        {Step::Due, "", A},
        {Step::Start, "", "bounded"},
        {Step::Fail, A, "30s"},
        {Step::BoundOut, "", ""}}},
      {"the student's own loads are never bounded: the page's button, one that replaces a "
       "retry, one after a retry that loaded",
       {{Step::Fail, A, "5s"},
        {Step::Start},
        {Step::BoundOut, "", ""},
        {Step::Fail, A, "15s"},
        {Step::Due, "", A},
        {Step::Start, "", "bounded"},
        {Step::Start},
        {Step::BoundOut, "", ""},
        {Step::Load},
        {Step::Start},
        {Step::BoundOut, "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh LoadRetry for each case, so no failure count carries over from one case to the next.
    LoadRetry retry;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      EXPECT_EQ(play(retry, c.steps[i]), c.steps[i].answer);
    }
  }
}

}  // namespace
}  // namespace plumora
