/*
 * Checks the JSON reader from three sides: a nested text whose values are read back one by one,
 * lookups that miss or ask for the wrong type, and a list of malformed texts that must each give
 * an invalid value with an error.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace testutil {
namespace {

TEST(JsonTest, ReadsNestedReport) {
    JsonValue v = parse_json(
        " {\"outcome\": \"finished\", \"exit_status\": -1.5e2, \"finish\": {\"status\": 0,"
        " \"message\": null, \"notice\": true}, \"events\": [{\"t\": 0.1, \"what\": \"a\\\"b\"},"
        " [], {}], \"text\": \"x\\n\\u00e9\\ud83d\\ude00\\u0001\\/\"}\n");
    ASSERT_TRUE(v.is_object()) << v.error();
    EXPECT_EQ(v["outcome"].str(), "finished");
    EXPECT_EQ(v["exit_status"].num(), -150);
    EXPECT_EQ(v["finish"]["status"].num(), 0);
    EXPECT_TRUE(v["finish"]["message"].is_null());
    EXPECT_TRUE(v["finish"]["notice"].boolean());
    ASSERT_EQ(v["events"].size(), 3u);
    EXPECT_EQ(v["events"][0]["what"].str(), "a\"b");
    EXPECT_TRUE(v["events"][1].is_array());
    EXPECT_TRUE(v["events"][2].is_object());
    EXPECT_EQ(v["text"].str(), "x\n\xc3\xa9\xf0\x9f\x98\x80\x01/");
    EXPECT_EQ(v.keys().size(), 5u);
    // The trees are compared through their text: what dump() writes must parse again and give the
    // same text.
    EXPECT_EQ(parse_json(v.dump()).dump(), v.dump());
}

TEST(JsonTest, MissingAndMistypedElementsAreNeutral) {
    JsonValue v = parse_json("{\"a\": [1], \"s\": \"x\", \"a\": [2, 3]}");
    ASSERT_TRUE(v.valid());
    EXPECT_EQ(v["a"].size(), 2u);  // the last member of a name wins
    EXPECT_FALSE(v["nope"].valid());
    // The first lookup misses, and the two after it run on the invalid value it returned.
    EXPECT_FALSE(v["nope"]["deeper"][3].valid());
    EXPECT_FALSE(v["a"][5].valid());
    EXPECT_FALSE(v["a"][-1].valid());
    EXPECT_TRUE(std::isnan(v["s"].num()));
    EXPECT_EQ(v["a"].str(), "");
    EXPECT_FALSE(v["s"].boolean());
    EXPECT_FALSE(v.has("nope"));
    EXPECT_TRUE(v.has("s"));
}

TEST(JsonTest, BadTextsGiveInvalidValues) {
    const char* bad[] = {
        "",         "{",     "[1,]",    "{\"a\" 1}",   "{\"a\":1,}",    "01",  "1.",    "-",
        "1e",       "\"abc", "\"\\x\"", "\"\\u12g4\"", "tru",           "nul", "{} {}", "[1] x",
        "\"a\nb\"", "{1:2}", "+1",      ".5",          "[\"a\" \"b\"]", "NaN",
    };
    for (const char* text : bad) {
        JsonValue v = parse_json(text);
        EXPECT_FALSE(v.valid()) << text;
        EXPECT_FALSE(v.error().empty()) << text;
    }
    // The brackets balance, so nothing but the depth limit can make this text fail.
    std::string deep(300, '[');
    deep += std::string(300, ']');
    EXPECT_FALSE(parse_json(deep).valid());
}

}  // namespace
}  // namespace testutil
