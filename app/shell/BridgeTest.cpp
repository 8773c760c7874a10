// Bridge messages, replies, argument rules and event scripts, without a web view.

#include "app/shell/Bridge.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Quorvane;
using namespace Quorvane::Shell;

// Rows without an expected method must be rejected; their null args are never compared.
TEST(Bridge, MessageShapes) {
  struct Case {
    std::optional<std::string> body;
    std::optional<std::string> method;
    Json args;
  };
  // Unclosed brackets at this depth must yield none rather than exhaust the stack through
  // recursion.
  std::string deep(100000, '[');
  const Case cases[] = {
      {R"({"method":"machines.list","args":[]})", "machines.list", Json::array()},
      {R"({"method":"session.connect","args":["m-1"]})", "session.connect", Json::array({"m-1"})},
      {R"({"method":"auth.x","args":"x"})", "auth.x", Json::array()},
      {R"({"method":"auth.x"})", "auth.x", Json::array()},
      {R"("a string")", std::nullopt, nullptr},
      {R"({"method":5})", std::nullopt, nullptr},
      {R"({"args":[]})", std::nullopt, nullptr},
      {R"([1,2])", std::nullopt, nullptr},
      {"{not json", std::nullopt, nullptr},
      {std::nullopt, std::nullopt, nullptr},
      {R"({"method":"a","args":)" + deep, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = ParseBridgeMessage(c.body);
    // A fatal assertion, because the lines below dereference c.method whenever parsing succeeded.
    // The failing body is cut to 60 characters so that the deeply nested row doesn't flood the
    // output.
    ASSERT_EQ(parsed.has_value(), c.method.has_value()) << c.body.value_or("(none)").substr(0, 60);
    if (parsed) {
      EXPECT_EQ(parsed->method, *c.method);
      EXPECT_EQ(parsed->args, c.args);
    }
  }
}

TEST(Bridge, StringArgumentTable) {
  // The last two entries sit on either side of the whole-number shortcut: -3.0 loses its fraction,
  // and 1e21 is too large for it.
  const Json args = Json::parse(R"(["text", 5, 2.5, true, false, null, [1], {"a":1}, -3.0, 1e21])");
  // Index 10 is one past the last element and must read as empty text.
  const std::pair<size_t, const char*> table[] = {{0, "text"}, {1, "5"},     {2, "2.5"}, {3, "1"},
                                                  {4, "0"},    {5, ""},      {6, ""},    {7, ""},
                                                  {8, "-3"},   {9, "1e+21"}, {10, ""}};
  for (const auto& [index, text] : table)
    EXPECT_EQ(StringArgument(args, index), text) << index;
  EXPECT_TRUE(BoolArgument(args, 3));
  // Position 1 holds the number 5, which must not count as true.
  EXPECT_FALSE(BoolArgument(args, 1));
  EXPECT_FALSE(BoolArgument(args, 99));
  EXPECT_EQ(ValueArgument(args, 99), nullptr);
  // A JSON string has size 1, so index 0 passes a bare bounds check; only the array test rejects
  // it.
  EXPECT_EQ(StringArgument(Json("not an array"), 0), "");
}

// The full script text is compared, so the trailing drain and both guards are pinned along with
// the escaping. In the last case, each of the two invalid bytes turns into its own three-byte
// U+FFFD.
TEST(Bridge, EventScriptEscapesTheNameAndRepairsPayloadText) {
  EXPECT_EQ(*EventScript("sessionEnded", Json{{"code", "transport_closed"}}),
            "window.quorvane && window.quorvane.__emit('sessionEnded', "
            "{\"code\":\"transport_closed\"}); window.quorvane && window.quorvane.__drain();");
  EXPECT_NE(EventScript("it's\\x", Json::object())->find("__emit('it\\'s\\\\x',"),
            std::string::npos);
  // A machine's text that is not UTF-8 still reaches the page, with replacement characters.
  EXPECT_EQ(
      *EventScript("bad", Json{{"text", std::string("\xff\xfe")}}),
      "window.quorvane && window.quorvane.__emit('bad', {\"text\":\"\xef\xbf\xbd\xef\xbf\xbd\"}); "
      "window.quorvane && window.quorvane.__drain();");
}

// The search text includes both brackets, so an added, removed or reordered namespace fails the
// test.
TEST(Bridge, ScriptDeclaresTheNamespacesInOrder) {
  EXPECT_NE(BridgeScript().find("const namespaces = ['auth','machines','session','stream',"
                                "'window','shell','app','log','telemetry','diag','prefs','view',"
                                "'support','terminal'];"),
            std::string::npos);
  EXPECT_EQ(BridgeScript().find("'power'"), std::string::npos);
}

namespace {
// A scripted shell: the method name selects how the completion is treated, and names it doesn't
// list get the unknown-method error. Calls are logged before any of that, so even those that throw
// or never answer appear in the log.
struct Recorder : BridgeHandler {
  std::vector<std::string> calls;
  // Storing the completion keeps its shared reply alive, which is what separates a late answer
  // from a dropped one.
  std::vector<BridgeCompletion> held;
  void Handle(const std::string& method, const Json& args, BridgeCompletion done) override {
    calls.push_back(method + " " + args.dump());
    if (method == "hold")
      held.push_back(std::move(done));
    else if (method == "drop")
      return; // never answers
    else if (method == "nan")
      done(Json(std::numeric_limits<double>::quiet_NaN()));
    else if (method == "throws")
      (void)args.at(0).get<std::string>(); // args of the wrong shape: a JSON exception
    else if (method == "answerThenThrow") {
      done(Json("answered"));
      throw std::runtime_error("after the answer");
    } else if (method == "twice") {
      done(Json("first"));
      done(Json("second"));
    } else
      done(BridgeError::UnknownMethod(method));
  }
};

// The count exposes a second answer that the stored result alone could hide.
struct Answer {
  std::optional<std::string> result, error;
  int count = 0;
};

// The callback writes through a reference, so the Answer must outlive any reply that can still
// fire, including one held by the Recorder.
std::unique_ptr<Platform::ScriptReply> ReplyInto(Answer& answer) {
  return std::make_unique<Platform::ScriptReply>([&answer](auto result, auto error) {
    ++answer.count;
    answer.result = result;
    answer.error = error;
  });
}
} // namespace

// Covers refusals, immediate, late, missing and repeated answers, then throwing handlers, and
// finally a shell destroyed while a message waits.
TEST(BridgeDispatcher, AnswersEveryMessageExactlyOnce) {
  Platform::ManualExecutor main;
  auto shell = std::make_shared<Recorder>();
  BridgeDispatcher dispatcher(shell, main);
  const std::string page = "quorvane-app://ui/index.html";

  Answer refused, malformed, unknown, dropped, twice, nan, held;
  // The method is valid here, so only the page address can cause the refusal.
  dispatcher.Receive("http://127.0.0.1:8000/", R"({"method":"hold"})", ReplyInto(refused));
  dispatcher.Receive(page, R"({"method":5})", ReplyInto(malformed));
  dispatcher.Receive(page, R"({"method":"auth.nope","args":[1]})", ReplyInto(unknown));
  dispatcher.Receive(page, R"({"method":"drop"})", ReplyInto(dropped));
  dispatcher.Receive(page, R"({"method":"twice"})", ReplyInto(twice));
  dispatcher.Receive(page, R"({"method":"nan"})", ReplyInto(nan));
  dispatcher.Receive(page, R"({"method":"hold"})", ReplyInto(held));
  // Both refusals are checked before the executor runs, which shows that they are answered inside
  // Receive without a posted task.
  EXPECT_EQ(refused.error, kRefusedOrigin);
  EXPECT_EQ(malformed.error, kMalformedMessage);
  main.RunPending();
  // Five of the seven messages reach the shell, in arrival order. Bodies without args show up as
  // [].
  EXPECT_EQ(shell->calls, (std::vector<std::string>{"auth.nope [1]", "drop []", "twice []",
                                                    "nan []", "hold []"}));
  EXPECT_EQ(unknown.error, "Unknown bridge method auth.nope");
  // The handler returned without keeping the completion, so the reply's last owner vanished and it
  // answered with its own error.
  EXPECT_EQ(dropped.error, Platform::ScriptReply::kDroppedError);
  EXPECT_EQ(twice.result, "\"first\"");
  EXPECT_EQ(twice.count, 1);
  // JSON has no NaN, so the serializer writes null and the call still succeeds.
  EXPECT_EQ(nan.result, "null");
  EXPECT_EQ(held.count, 0);
  // Answers after the posted task has finished, which works because the completion shares
  // ownership of the reply.
  shell->held.front()(Json{{"ok", true}});
  EXPECT_EQ(held.result, "{\"ok\":true}");

  // A handler that throws fails its own call only, and an answer already given stands.
  Answer threw, answeredFirst, after;
  // The element exists but is a number, so reading it as a string raises a JSON type error whose
  // text reaches the page.
  dispatcher.Receive(page, R"({"method":"throws","args":[5]})", ReplyInto(threw));
  dispatcher.Receive(page, R"({"method":"answerThenThrow"})", ReplyInto(answeredFirst));
  // Queued behind two throwing calls to show that later tasks still run.
  dispatcher.Receive(page, R"({"method":"twice"})", ReplyInto(after));
  main.RunPending();
  ASSERT_TRUE(threw.error);
  EXPECT_NE(threw.error->find("type must be string"), std::string::npos) << *threw.error;
  EXPECT_EQ(threw.count, 1);
  EXPECT_EQ(answeredFirst.result, "\"answered\"");
  EXPECT_EQ(answeredFirst.count, 1);
  EXPECT_EQ(after.result, "\"first\"");

  // A message that arrives while the shell is gone.
  Answer late;
  dispatcher.Receive(page, R"({"method":"hold"})", ReplyInto(late));
  // The dispatcher holds the shell weakly, so this destroys it after the message was accepted but
  // before its task runs. The lock inside the task then fails, and the handler is never called.
  shell.reset();
  main.RunPending();
  EXPECT_EQ(late.error, kShellNotRunning);
}
