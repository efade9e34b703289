/*
 * Checks the layer that runs the window's callbacks and keeps their exceptions from escaping. A
 * closing guard answers with a bool, while bridge calls and input handlers give a HandlerOutcome
 * that holds either JSON text or a failure. Failures must also reach the log as an ERROR entry
 * that ends in the exception's kind and description. The tests read that entry back through a
 * LogCapture, which has to exist before the call under test.
 */
#include "shell/window_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace kalvoro {
namespace {

using json = nlohmann::ordered_json;
using testing::LogCapture;

// The ERROR entry for message, closed by its stack trace's "<kind>: <description>" line.
void expect_logged_failure(const std::string& log, const std::string& message,
                           const std::string& closing_line) {
  // Starts after the timestamp, which differs from run to run.
  const auto at = log.find(" - root - ERROR - " + message + "\n");
  ASSERT_NE(at, std::string::npos) << log;
  // Searching from the entry's own position keeps an earlier line from standing in for its closing
  // line.
  EXPECT_NE(log.find("\n" + closing_line + "\n", at), std::string::npos) << log;
}

TEST(WindowHandlersTest, GuardsAnswerPassesThrough) {
  LogCapture log;
  EXPECT_TRUE(closing_allowed([] { return true; }));
  EXPECT_FALSE(closing_allowed([] { return false; }));
  EXPECT_EQ(log.contents().find(" - ERROR - "), std::string::npos) << log.contents();
}

TEST(WindowHandlersTest, ThrowingGuardIsLoggedAndLetsTheWindowClose) {
  LogCapture log;
  // The return type is spelled out because a lambda that just throws would be deduced to return
  // void. A guard that fails counts as consent, so a broken guard cannot keep the window from
  // closing.
  EXPECT_TRUE(closing_allowed([]() -> bool { throw std::runtime_error("no dialog today"); }));
  expect_logged_failure(log.contents(),
                        "The closing guard failed, the window closes: no dialog today",
                        "runtime_error: no dialog today");
}

TEST(WindowHandlersTest, BridgeResultBecomesJsonText) {
  LogCapture log;
  HandlerOutcome outcome = run_bridge_call(
      [](std::string_view operation, const json&) {
        return json{{"asked", std::string(operation)}};
      },
      "select_file");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.json, R"({"asked":"select_file"})");
  EXPECT_EQ(log.contents().find(" - ERROR - "), std::string::npos) << log.contents();
}

struct FailingCallCase {
  const char* name;
  BridgeCall bridge;
  // Looked for as a part of the outcome's error, so an empty string accepts any wording.
  std::string error;
  // Matched from the start of a log line but not to its end, so "type_error: " is enough when the
  // rest is the JSON library's own text.
  std::string closing_line;
};

TEST(WindowHandlersTest, BridgeFailuresAreLoggedAtErrorAndRejectTheCall) {
  // In the row that is not UTF-8 the bridge call itself succeeds; the lone byte E9 makes the JSON
  // library throw when the result is turned into text, so that step must be guarded too. The
  // thrown 42 has no message, hence "unknown failure" with the type's name.
  const FailingCallCase cases[] = {
      {"unknown operation",
       [](std::string_view, const json&) -> json { throw std::invalid_argument("unknown bridge operation"); },
       "unknown bridge operation", "invalid_argument: unknown bridge operation"},
      {"failing dialog", [](std::string_view, const json&) -> json { throw std::runtime_error("no display"); },
       "no display", "runtime_error: no display"},
      {"result that is not UTF-8", [](std::string_view, const json&) -> json { return "/caf\xE9.mp4"; }, "",
       "type_error: "},
      {"not an exception", [](std::string_view, const json&) -> json { throw 42; }, "unknown failure",
       "int: unknown failure"},
  };
  for (const FailingCallCase& c : cases) {
    // A new capture for each row, so that an entry from an earlier row cannot satisfy the search.
    LogCapture log;
    HandlerOutcome outcome = run_bridge_call(c.bridge, "select_file");
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << c.name << ": " << outcome.error;
    const std::string text = log.contents();
    const std::string line = " - root - ERROR - Bridge operation 'select_file' failed: ";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find("\n" + c.closing_line, at), std::string::npos) << c.name << "\n" << text;
  }
}

// The operation's name comes from the page: it goes into the entry escaped.
TEST(WindowHandlersTest, OperationNameOfThePageIsLoggedEscaped) {
  LogCapture log;
  // Shaped like a real entry, so a raw line feed before it would make the log show a failure that
  // did not happen.
  const std::string forged = "2024-05-01 09:30:15,042 - root - ERROR - forged";
  run_bridge_call(
      [](std::string_view, const json&) -> json { throw std::invalid_argument("unknown"); },
      "x\n" + forged + "\x1b[2J");
  const std::string text = log.contents();
  EXPECT_NE(text.find(" - root - ERROR - Bridge operation 'x\\n" + forged +
                      "\\x1b[2J' failed: unknown\n"),
            std::string::npos)
      << text;
  // The text may appear inside the entry, after a backslash and an n, but must not begin a line of
  // its own.
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
}

TEST(WindowHandlersTest, InputHandlerFailureIsLoggedAndGivesNoEvent) {
  LogCapture log;
  HandlerOutcome outcome = run_input_handler(
      [](const std::vector<std::string>&) -> json {
        throw std::filesystem::filesystem_error("settings", std::error_code());
      },
      {"/v/clip.mp4"});
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(log.contents().find(" - root - ERROR - Taking the dropped or named input failed: "),
            std::string::npos)
      << log.contents();

  // The same function with a handler that succeeds: the paths reach it unchanged and its result
  // comes back as JSON text.
  outcome = run_input_handler(
      [](const std::vector<std::string>& paths) { return json{{"path", paths.at(0)}}; },
      {"/v/clip.mp4"});
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.json, R"({"path":"/v/clip.mp4"})");
}

}  // namespace
}  // namespace kalvoro
