#include "service/messages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

#include "http/router.h"

namespace kalvoro {
namespace {

// Kana (U+3040 to U+30FF) or kanji (U+4E00 to U+9FFF) in UTF-8.
bool has_japanese(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if ((lead == 0xE3 && next >= 0x81 && next <= 0x83) || (lead >= 0xE4 && lead <= 0xE9)) {
      return true;
    }
  }
  return false;
}

TEST(MessagesTest, EveryErrorHasItsOwnEnglishAndJapaneseText) {
  const nlohmann::ordered_json table = messages_for_page();
  std::set<std::string> japanese;
  constexpr auto LAST = static_cast<std::size_t>(ServiceError::Forbidden);
  for (std::size_t i = 0; i <= LAST; ++i) {
    const std::string english = english_text(static_cast<ServiceError>(i));
    ASSERT_TRUE(table.contains(english)) << english;
    const std::string text = table.at(english);
    EXPECT_TRUE(has_japanese(text)) << english << ": " << text;
    EXPECT_TRUE(japanese.insert(text).second) << english << ": the same text as another";
  }
  // The router's answer to a failure no route handled is the page's to show too.
  ASSERT_TRUE(table.contains(UNHANDLED_FAILURE_MESSAGE));
  const std::string unhandled = table.at(UNHANDLED_FAILURE_MESSAGE);
  EXPECT_TRUE(has_japanese(unhandled)) << unhandled;
  EXPECT_TRUE(japanese.insert(unhandled).second) << unhandled << ": the same text as another";
  // One row each: no two errors share an English text.
  EXPECT_EQ(table.size(), LAST + 2);

  const HttpReply reply = service_error_reply(409, ServiceError::TaskAlreadyFinished);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, R"({"error":"Task already finished"})");
}

}  // namespace
}  // namespace kalvoro
