/*
 * Gathers the setting ranges, the error texts and the longest status wait into one ordered JSON
 * object, and writes such an object into a page's text in place of the mark.
 */
#include "service/page_tables.h"

#include <string_view>
#include <utility>

#include "conversion/conversion_request.h"
#include "service/messages.h"
#include "service/task_routes.h"

namespace kalvoro {

nlohmann::ordered_json page_tables() {
  nlohmann::ordered_json ranges = nlohmann::ordered_json::object();
  for (const SettingRange& range : setting_ranges()) {
    ranges[range.key] = {{"min", range.min}, {"max", range.max}};
  }
  return {{"ranges", std::move(ranges)},
          {"messages", messages_for_page()},
          {"longest_status_wait_ms", LONGEST_STATUS_WAIT.count()}};
}

std::string with_page_tables(std::string page, const nlohmann::ordered_json& tables) {
  const std::size_t at = page.find(PAGE_TABLES_MARK);
  if (at == std::string::npos) return page;
  std::string json;
  // "</script>" or "<!--" in a text would end or bend the element.
  for (char c : tables.dump(-1, ' ', /*ensure_ascii=*/false)) {
    if (c == '<') {
      json += "\\u003c";
    } else {
      json += c;
    }
  }
  page.replace(at, std::string_view(PAGE_TABLES_MARK).size(), json);
  return page;
}

}  // namespace kalvoro
