/*
 * Tests the JSON writer behind the status records: how it writes numbers, how it escapes strings,
 * the fixed key order of InstallStatus and PrepareInfo, and how it replaces bytes that are not
 * UTF-8. nlohmann::json::accept serves as an outside parser to confirm the output is valid JSON.
 * It also checks the starting value of Shared.
 */
#include "engine/state.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

// Runs append_json_number on an empty string, so the result is exactly the text for value.
std::string number(double value) {
    std::string out;
    engine::append_json_number(out, value);
    return out;
}

// Finite values keep a decimal point or an exponent so they read back as floating point. Plain
// notation runs from 1e-5 up to 1e15, and an exponent is used beyond that range. Infinities and
// NaN become null because JSON has no literal for them.
TEST(StatusJson, FloatsUseTheShortestRoundTripDigits) {
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0.0"},
        {1.0, "1.0"},
        {1536000.0, "1536000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.1, "0.1"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-6, "1e-6"},
        {123456.789, "123456.789"},
        {12.5, "12.5"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (auto [value, text] : cases) {
        EXPECT_EQ(number(value), text) << value;
        if (std::isfinite(value)) {
            // The text must parse back through strtod to the identical double.
            EXPECT_EQ(std::strtod(number(value).c_str(), nullptr), value);
        }
    }
}

TEST(StatusJson, StringsEscapeQuotesBackslashesAndControls) {
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c)
        all_controls.push_back(static_cast<char>(c));
    std::string out;
    engine::append_json_string(out, all_controls);
    EXPECT_EQ(out,
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
              "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
              "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");

    const std::pair<std::string_view, std::string_view> cases[] = {
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\temp", "\"C:\\\\temp\""},
        {"/slash", "\"/slash\""},
        {"\x7F", "\"\x7F\""},
        {"Gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC",
         "\"Gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC\""},
    };
    for (auto [in, expected] : cases) {
        std::string text;
        engine::append_json_string(text, in);
        EXPECT_EQ(text, expected);
    }
}

TEST(StatusJson, RecordsKeepTheirKeyOrder) {
    // A default InstallStatus still writes all seven keys, with both floats written as 0.0.
    EXPECT_EQ(engine::to_json(engine::InstallStatus{}),
              R"({"phase":"","done":0,"total":0,"speed":0.0,"eta":0.0,"code":"","detail":""})");

    // The largest uint64 stays an exact integer in the output, the infinite eta becomes null, and
    // the line feed in detail is escaped.
    engine::InstallStatus failed{"error",
                                 18446744073709551615ull,
                                 42,
                                 1536000.0,
                                 std::numeric_limits<double>::infinity(),
                                 "install",
                                 "line\nfeed"};
    EXPECT_EQ(engine::to_json(failed),
              R"({"phase":"error","done":18446744073709551615,"total":42,"speed":1536000.0,)"
              R"("eta":null,"code":"install","detail":"line\nfeed"})");

    EXPECT_EQ(engine::to_json(engine::PrepareInfo{"1.2.3", 123, "x64"}),
              R"({"version":"1.2.3","size":123,"arch":"x64"})");
}

// Invalid bytes are replaced with U+FFFD in every string field. The three-byte surrogate encoding
// ED A0 80 yields three replacements, while a sequence cut short at the end yields one.
TEST(StatusJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // System error texts follow the locale, so a detail may come in Latin-1.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Kein Speicherplatz verf\xFCgbar (os error 28)",
         "Kein Speicherplatz verf\xEF\xBF\xBDgbar (os error 28)"},
        {"cut \xE6\x97", "cut \xEF\xBF\xBD"},
        {"\x80stray", "\xEF\xBF\xBDstray"},
        {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
        {"kept \xC3\xBC \xF0\x9F\x98\x80", "kept \xC3\xBC \xF0\x9F\x98\x80"},
    };
    for (auto [in, out] : cases) {
        const std::string text(in), expected(out);
        const auto status = engine::to_json(engine::InstallStatus{text, 0, 0, 0, 0, text, text});
        EXPECT_EQ(status, R"({"phase":")" + expected +
                              R"(","done":0,"total":0,"speed":0.0,"eta":0.0,"code":")" + expected +
                              R"(","detail":")" + expected + R"("})");
        EXPECT_TRUE(nlohmann::json::accept(status)) << status;

        const auto info = engine::to_json(engine::PrepareInfo{text, 1, text});
        EXPECT_EQ(info,
                  R"({"version":")" + expected + R"(","size":1,"arch":")" + expected + R"("})");
        EXPECT_TRUE(nlohmann::json::accept(info)) << info;
    }
}

TEST(SharedState, StartsEmpty) {
    auto shared = std::make_shared<engine::Shared>();
    EXPECT_FALSE(shared->plan.has_value());
    EXPECT_EQ(shared->status, engine::InstallStatus{});
    EXPECT_FALSE(shared->running);
}

} // namespace
