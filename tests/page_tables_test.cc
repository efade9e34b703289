#include "service/page_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace kalvoro {
namespace {

using json = nlohmann::ordered_json;

TEST(PageTablesTest, TheMarkBecomesJsonThatNoTextCanEndEarly) {
  const json tables = {{"messages", {{"a</script><script>alert(1)</script>", "<!-- b"}}}};
  struct Case {
    std::string page;
    std::string rendered;
  };
  const std::string escaped =
      R"({"messages":{"a\u003c/script>\u003cscript>alert(1)\u003c/script>":"\u003c!-- b"}})";
  const Case cases[] = {
      {"<script>{{service_tables}}</script>", "<script>" + escaped + "</script>"},
      {"{{service_tables}} {{service_tables}}", escaped + " {{service_tables}}"},
      {"<p>no mark</p>", "<p>no mark</p>"},
      {"{{service_table}}", "{{service_table}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_page_tables(c.page, tables), c.rendered) << c.page;
  EXPECT_EQ(json::parse(escaped), tables);
}

}  // namespace
}  // namespace kalvoro
