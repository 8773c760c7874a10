// Where a request's end meets its caller: an answer that came before the caller's cancel is the
// caller's; one that comes after it is not, since the cancel may have cut the exchange short and
// what came so far is then only part of an answer.
#include "platform/http/SoupExchange.h"

#include <gtest/gtest.h>

#include <chrono>

namespace Quorvane::Platform {
namespace {

TEST(HttpWait, AnAnswerCountsOnlyWhenItCameBeforeTheCancel) {
  using Outcome = HttpWait::Outcome;
  struct Case {
    const char* name;
    bool answerFirst;
    Outcome outcome;
  } cases[] = {
      {"answer, then cancel", true, Outcome::answered},
      {"cancel, then answer", false, Outcome::calledOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpWait wait;
    HttpResponse answer;
    answer.answered = true;
    answer.status = 200;
    answer.body = "first bytes";
    if (c.answerFirst)
      wait.Finish(answer);
    wait.CallOff();
    if (!c.answerFirst)
      wait.Finish(answer);
    ASSERT_EQ(wait.WaitUntil(std::chrono::steady_clock::now()), c.outcome);
    if (c.outcome == Outcome::answered) {
      EXPECT_EQ(wait.TakeResponse().body, "first bytes");
    }
  }
}

} // namespace
} // namespace Quorvane::Platform
