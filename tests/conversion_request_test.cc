// Reading the body of a conversion request: the source, each key's rule and its default, and
// the order of the refusals.
#include "conversion/conversion_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "support/test_support.h"

namespace kalvoro {
namespace {

using json = nlohmann::ordered_json;
using testing::ScopedTempDir;

// Checks how read_conversion_request turns a parsed JSON body into either a ConversionRequest or a
// RequestRefusal. The fixture puts a small real file on disk, and its read() helper splices that
// file's path into a body, parses it and hands it to the reader. The tests then look at which
// alternative the variant holds before they compare values. Accepted bodies show defaults and
// conversions, while bodies with more than one fault show which refusal wins.
class ConversionRequestTest : public ::testing::Test {
 protected:
  // The source has to exist before any read: a path with nothing behind it is refused as
  // InputNotGiven, which would hide the setting under test.
  ConversionRequestTest() { testing::write_file(source_, "video"); }

  // The body text with "$SRC" standing for the source's path, read.
  std::variant<ConversionRequest, RequestRefusal> read(std::string body) const {
    const std::size_t at = body.find("$SRC");
    // Only the first "$SRC" is replaced, and a body without one, such as "{}", passes unchanged.
    // The path goes in without JSON escaping, so it must hold no quote or backslash.
    if (at != std::string::npos) body.replace(at, 4, source_.string());
    return read_conversion_request(json::parse(body));
  }

  ScopedTempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above source_, whose path is
  // built from it.
  const std::filesystem::path source_ = dir_ / "clip.mp4";
};

TEST_F(ConversionRequestTest, MissingKeysTakeTheirDefaults) {
  const auto read_back = read(R"({"input_path": "$SRC"})");
  ASSERT_TRUE(std::holds_alternative<ConversionRequest>(read_back));
  const ConversionRequest& request = std::get<ConversionRequest>(read_back);
  EXPECT_EQ(request.input_path, source_.string());
  EXPECT_EQ(request.start_time, 0.0);
  EXPECT_EQ(request.end_time, std::nullopt);
  // The inner parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(request.fps, (WholeNumber{"15", 15}));
  EXPECT_EQ(request.width, (WholeNumber{"640", 640}));
  EXPECT_EQ(request.quality, GifQuality::Standard);
  EXPECT_EQ(request.output_filename, "");
  EXPECT_EQ(request.output_dir, "");
  EXPECT_FALSE(request.overwrite);
  EXPECT_EQ(request.max_bytes, std::nullopt);
}

// Both times take numbers and decimal text; for the end, a false-like value (the number 0
// among them) or blank text is no end.
TEST_F(ConversionRequestTest, TimesTakeNumbersAndText) {
  struct Case {
    const char* fields;
    double start;
    std::optional<double> end;
  };
  // The text "0" gives an end of 0, while the number 0 gives no end. An end of -1 is kept, so the
  // reader applies no lower limit to it. Text is trimmed and may use an exponent: " 1.2e1 "
  // becomes 12.
  const Case cases[] = {
      {R"("start_time": 2, "end_time": 5)", 2, 5},
      {R"("start_time": 2.5, "end_time": 7.25)", 2.5, 7.25},
      {R"("start_time": "2.5", "end_time": "7.25")", 2.5, 7.25},
      {R"("start_time": " 1e1 ", "end_time": " 1.2e1 ")", 10, 12},
      {R"("end_time": -1)", 0, -1},
      {R"("end_time": "0")", 0, 0},
      {R"("end_time": 0)", 0, std::nullopt},
      {R"("end_time": 0.0)", 0, std::nullopt},
      {R"("end_time": false)", 0, std::nullopt},
      {R"("end_time": null)", 0, std::nullopt},
      {R"("end_time": "")", 0, std::nullopt},
      {R"("end_time": " \u3000 ")", 0, std::nullopt},
      {R"("end_time": [])", 0, std::nullopt},
      {R"("start_time": true)", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    // The comma is already in the prefix, so each case must supply at least one member to keep the
    // body valid JSON.
    const auto read_back = read(std::string(R"({"input_path": "$SRC", )") + c.fields + "}");
    ASSERT_TRUE(std::holds_alternative<ConversionRequest>(read_back)) << c.fields;
    const ConversionRequest& request = std::get<ConversionRequest>(read_back);
    EXPECT_EQ(request.start_time, c.start) << c.fields;
    // Comparing optionals keeps an end of 0 apart from no end at all.
    EXPECT_EQ(request.end_time, c.end) << c.fields;
  }
}

TEST_F(ConversionRequestTest, WholeNumbersAreParsedOnceIntoTextAndValue) {
  // The text " 012 " loses its spaces and leading zero, giving "12" and 12. The number 320.9 is
  // cut to 320, not rounded to 321, and its text is made from the cut value.
  const auto read_back = read(R"({"input_path": "$SRC", "fps": " 012 ", "width": 320.9})");
  ASSERT_TRUE(std::holds_alternative<ConversionRequest>(read_back));
  EXPECT_EQ(std::get<ConversionRequest>(read_back).fps, (WholeNumber{"12", 12}));
  EXPECT_EQ(std::get<ConversionRequest>(read_back).width, (WholeNumber{"320", 320}));
}

TEST_F(ConversionRequestTest, QualityDecidesOverTheHighQualityFlag) {
  struct Case {
    const char* fields;
    GifQuality quality;
  };
  // The flag goes by truthiness, so the non-empty text "false" selects High and the number 0
  // selects Standard. A given quality wins whichever key comes first, even when "standard" meets a
  // true flag.
  const Case cases[] = {
      {R"("high_quality": true)", GifQuality::High},
      {R"("high_quality": "false")", GifQuality::High},
      {R"("high_quality": 0)", GifQuality::Standard},
      {R"("quality": "best")", GifQuality::Best},
      {R"("quality": "best", "high_quality": false)", GifQuality::Best},
      {R"("high_quality": false, "quality": "high")", GifQuality::High},
      {R"("quality": "standard", "high_quality": true)", GifQuality::Standard},
  };
  for (const Case& c : cases) {
    const auto read_back = read(std::string(R"({"input_path": "$SRC", )") + c.fields + "}");
    ASSERT_TRUE(std::holds_alternative<ConversionRequest>(read_back)) << c.fields;
    EXPECT_EQ(std::get<ConversionRequest>(read_back).quality, c.quality) << c.fields;
  }
}

TEST_F(ConversionRequestTest, RefusalsComeInTheOrderOfTheSourceAndTheKeys) {
  // A folder with a video's extension shows that existing under a plausible name is not enough to
  // be a source.
  std::filesystem::create_directory(dir_ / "folder.mp4");
  struct Case {
    // An owned string, because one body is joined at run time from the temporary folder's path.
    std::string body;
    RequestRefusal refusal;
  };
  // An empty object counts as InvalidJson, but an object that merely lacks input_path is
  // InputNotGiven. A null quality is refused instead of taking the default, overwrite needs a real
  // boolean, and max_bytes refuses zero, negatives, fractions and text.
  const Case cases[] = {
      {"{}", RequestRefusal::InvalidJson},
      {R"(["$SRC"])", RequestRefusal::InvalidJson},
      {R"("$SRC")", RequestRefusal::InvalidJson},
      {R"({"fps": "bad"})", RequestRefusal::InputNotGiven},
      {R"({"input_path": "", "fps": "bad"})", RequestRefusal::InputNotGiven},
      {R"({"input_path": 5})", RequestRefusal::InvalidParameterType},
      // The source is looked at before any setting.
      {R"({"input_path": "/no/such.mp4", "fps": "bad"})", RequestRefusal::InputNotGiven},
      {R"({"input_path": ")" + (dir_ / "folder.mp4").string() + R"("})",
       RequestRefusal::InputNotGiven},
      {R"({"input_path": "$SRC", "end_time": true})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "end_time": [5]})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "end_time": "5 s"})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "quality": "finest"})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "quality": null})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "overwrite": 1})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "max_bytes": 0})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "max_bytes": -1})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "max_bytes": -1.0})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "max_bytes": 1.5})", RequestRefusal::InvalidParameterType},
      {R"({"input_path": "$SRC", "max_bytes": "100"})", RequestRefusal::InvalidParameterType},
  };
  for (const Case& c : cases) {
    const auto read_back = read(c.body);
    // Stops here on the wrong alternative, since std::get would throw on it.
    ASSERT_TRUE(std::holds_alternative<RequestRefusal>(read_back)) << c.body;
    EXPECT_EQ(std::get<RequestRefusal>(read_back), c.refusal) << c.body;
  }
}

TEST_F(ConversionRequestTest, NamesAndTheCapAreTakenAsGiven) {
  // The filename keeps its outer spaces, whereas a blank folder is read back as empty, the same as
  // a missing one. JSON parses 1e3 as a floating-point number, and it still passes as a cap
  // because its value is whole: 1000.
  const auto read_back = read(R"({"input_path": "$SRC", "output_filename": " a.gif ",
      "output_dir": "  ", "overwrite": true, "max_bytes": 1e3})");
  ASSERT_TRUE(std::holds_alternative<ConversionRequest>(read_back));
  const ConversionRequest& request = std::get<ConversionRequest>(read_back);
  EXPECT_EQ(request.output_filename, " a.gif ");
  EXPECT_EQ(request.output_dir, "");
  EXPECT_TRUE(request.overwrite);
  EXPECT_EQ(request.max_bytes, std::optional<std::uint64_t>(1000));
}

}  // namespace
}  // namespace kalvoro
