/*
 * Checks the text form of the window placement table in both directions. format_window_placements
 * must give one fixed indented layout, and parse_window_placements must accept an entry as an
 * object or as a ten-value array. The parser must reject the whole table when any part of it is
 * damaged. The round-trip test ties the two functions together: text written by one is read back
 * unchanged by the other. Each parameterized case is named by its `name` field, through PrintTo
 * and the name lambda given to INSTANTIATE_TEST_SUITE_P.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "services/window_placement.h"

namespace murvane_desktop::services {
namespace {

// The exact expected output for one "main" entry: two blanks of indent per level, the ten fields
// in a fixed order, and no line feed after the last brace. That makes 14 lines, which is why the
// next test counts 13 line feeds.
const char* const kMainFile =
    "{\n"
    "  \"main\": {\n"
    "    \"width\": 1200,\n"
    "    \"height\": 800,\n"
    "    \"x\": -8,\n"
    "    \"y\": 30,\n"
    "    \"prev_x\": 100,\n"
    "    \"prev_y\": 100,\n"
    "    \"maximized\": false,\n"
    "    \"visible\": true,\n"
    "    \"decorated\": true,\n"
    "    \"fullscreen\": false\n"
    "  }\n"
    "}";

WindowPlacement main_entry() {
  WindowPlacement entry;
  entry.width = 1200;
  entry.height = 800;
  entry.x = -8;
  entry.y = 30;
  entry.prev_x = 100;
  entry.prev_y = 100;
  return entry;
}

TEST(PlacementFileTest, OneMainEntryIsFourteenLinesWithoutFinalLineFeed) {
  std::string text = format_window_placements({{"main", main_entry()}});
  EXPECT_EQ(text, kMainFile);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  EXPECT_NE(text.back(), '\n');
}

// An empty table has no inner line and no line feed at all, not even between the braces.
TEST(PlacementFileTest, EmptyTableIsTwoBraces) { EXPECT_EQ(format_window_placements({}), "{}"); }

TEST(PlacementFileTest, LabelsAreEscapedAndEntriesSeparated) {
  PlacementEntries entries{{"a\"b\\c\n\t\x01\x1f\x7f\xc3\xa9", kDefaultPlacement}, {"z", kDefaultPlacement}};
  std::string text = format_window_placements(entries);
  EXPECT_NE(text.find("  \"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f\xc3\xa9\": {\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    \"fullscreen\": false\n  },\n  \"z\": {\n"), std::string::npos) << text;
}

// Each numeric field takes a limit of its type, and every boolean is the opposite of its default.
// The labels include a quote, a line feed and the empty string, so that escaping and the empty key
// both have to survive the round trip.
TEST(PlacementFileTest, WrittenTableReadsBackTheSame) {
  WindowPlacement extremes;
  extremes.width = 4294967295u;
  extremes.height = 0;
  // The minimum int32 is spelled as -2147483647 - 1 because the literal 2147483648 does not fit in
  // int. Negating that literal would give a wider type.
  extremes.x = -2147483647 - 1;
  extremes.y = 2147483647;
  extremes.prev_x = -1;
  extremes.prev_y = 0;
  extremes.maximized = true;
  extremes.visible = false;
  extremes.decorated = false;
  extremes.fullscreen = true;
  PlacementEntries entries{{"main", main_entry()}, {"second \"one\"\n", extremes}, {"", kDefaultPlacement}};
  auto read = parse_window_placements(format_window_placements(entries));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, entries);
  // And the text it gives is byte for byte the one read.
  EXPECT_EQ(format_window_placements(*read), format_window_placements(entries));
}

// One accepted input text together with the table the parser must return for it.
struct ReadCase {
  const char* name;
  std::string text;
  PlacementEntries expected;
};

// gtest uses this to print the case name instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PlacementReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PlacementReadTest, GivesTheEntries) {
  auto read = parse_window_placements(GetParam().text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, GetParam().expected);
}

// The same entry as kMainFile, with no whitespace between the tokens.
const char* const kCompactMain =
    R"({"main":{"width":1200,"height":800,"x":-8,"y":30,"prev_x":100,"prev_y":100,)"
    R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})";

WindowPlacement with_width(std::uint32_t width) {
  WindowPlacement entry = main_entry();
  entry.width = width;
  return entry;
}

// The array form lists the fields in the formatter's order: width, height, x, y, prev_x, prev_y,
// maximized, visible, decorated, fullscreen. Unknown keys may hold any JSON value, including
// numbers beyond a double, which are rejected in known keys (see the damaged cases). A repeated
// label is accepted and the later one replaces the earlier, unlike a repeated key inside one
// entry. In several_labels the expected table lists "a" first although the text has "b" first.
INSTANTIATE_TEST_SUITE_P(
    Files, PlacementReadTest,
    ::testing::Values(
        ReadCase{"pretty", kMainFile, {{"main", main_entry()}}},
        ReadCase{"compact", kCompactMain, {{"main", main_entry()}}},
        ReadCase{"white_space_around", std::string(" \n\t") + kMainFile + "\r\n ", {{"main", main_entry()}}},
        ReadCase{"empty", "{}", {}},
        ReadCase{"array_of_ten_values", R"({"main":[1200,800,-8,30,100,100,false,true,true,false]})",
                 {{"main", main_entry()}}},
        ReadCase{"keys_in_another_order",
                 R"({"main":{"fullscreen":false,"decorated":true,"visible":true,"maximized":false,)"
                 R"("prev_y":100,"prev_x":100,"y":30,"x":-8,"height":800,"width":1200}})",
                 {{"main", main_entry()}}},
        ReadCase{"unknown_keys_are_ignored",
                 R"({"main":{"width":1200,"height":800,"x":-8,"y":30,"prev_x":100,"prev_y":100,"extra":1,)"
                 R"("nested":{"width":"no","a":[1,{"b":null}]},"maximized":false,"visible":true,)"
                 R"("decorated":true,"fullscreen":false,"list":[2.5,"x"]}})",
                 {{"main", main_entry()}}},
        ReadCase{"unknown_keys_with_any_number",
                 R"({"main":{"extra":2.5,"width":1200,"height":800,"x":-8,"y":30,"prev_x":100,"prev_y":100,)"
                 R"("scale":-1e3,"maximized":false,"visible":true,"decorated":true,"fullscreen":false,)"
                 R"("huge":100000000000000000000000}})",
                 {{"main", main_entry()}}},
        ReadCase{"unknown_keys_with_numbers_beyond_a_double",
                 R"({"main":{"a":1e309,"width":1200,"height":800,"x":-8,"y":30,"prev_x":100,"prev_y":100,)"
                 R"("b":1e400,"maximized":false,"visible":true,"decorated":true,"fullscreen":false,"c":-1e400,)"
                 R"("d":[-1E+999,)" + std::string(400, '9') + R"(,0.5e-999],"e":{"f":1e400},"g":"1e400"}})",
                 {{"main", main_entry()}}},
        ReadCase{"numbers_in_labels_and_texts_stay",
                 R"({"1e400 \"-1e400":[1200,800,-8,30,100,100,false,true,true,false],)"
                 R"("main":{"note":"-12.5e3","width":1200,"height":800,"x":-8,"y":30,"prev_x":100,"prev_y":100,)"
                 R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
                 {{"1e400 \"-1e400", main_entry()}, {"main", main_entry()}}},
        ReadCase{"later_label_wins",
                 R"({"main":[1,2,-8,30,100,100,false,true,true,false],)"
                 R"("main":[1200,800,-8,30,100,100,false,true,true,false]})",
                 {{"main", main_entry()}}},
        ReadCase{"largest_width", R"({"main":[4294967295,800,-8,30,100,100,false,true,true,false]})",
                 {{"main", with_width(4294967295u)}}},
        ReadCase{"several_labels",
                 R"({"b":[0,0,0,0,0,0,false,true,true,false],"a":[1200,800,-8,30,100,100,false,true,true,false]})",
                 {{"a", main_entry()}, {"b", kDefaultPlacement}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An input that must make the parser return no table at all.
struct DamagedCase {
  const char* name;
  std::string text;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class PlacementDamagedTest : public ::testing::TestWithParam<DamagedCase> {};

// has_value must be false, so even the good entries next to the damaged one are lost.
TEST_P(PlacementDamagedTest, FailsTheWholeTable) {
  EXPECT_FALSE(parse_window_placements(GetParam().text).has_value());
}

// One good entry "a" in front of the damaged "main", which must not survive either.
std::string damaged(const std::string& main_value) {
  return R"({"a":[1200,800,-8,30,100,100,false,true,true,false],"main":)" + main_value + "}";
}

// Replaces the value of `key` in a complete object entry. The value runs from just after `"key":`
// up to the next comma or closing brace. The leading quote in the needle keeps "x" from matching
// inside "prev_x". For example, main_with("width", "-1") yields {"width":-1,"height":800,...}. The
// replacement text may itself contain commas, because the search happens before the replacement.
std::string main_with(const std::string& key, const std::string& value) {
  std::string entry = R"({"width":1200,"height":800,"x":-8,"y":30,"prev_x":100,"prev_y":100,)"
                      R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false})";
  std::string needle = "\"" + key + "\":";
  auto at = entry.find(needle);
  auto end = entry.find_first_of(",}", at);
  entry.replace(at + needle.size(), end - at - needle.size(), value);
  return damaged(entry);
}

// Each case breaks exactly one rule. Groups: numbers outside a field's type; integral values
// written as a fraction or with an exponent (1200.0, 12e2); wrong JSON types; a missing key, or
// any key given twice, unknown ones included; arrays of other than ten values; a table or entry
// that is not an object; any text or NUL byte after the closing brace; comments; leading zeros;
// and a label that is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Files, PlacementDamagedTest,
    ::testing::Values(
        DamagedCase{"negative_width", main_with("width", "-1")},
        DamagedCase{"width_above_32_bits", main_with("width", "4294967296")},
        DamagedCase{"x_above_range", main_with("x", "2147483648")},
        DamagedCase{"y_below_range", main_with("y", "-2147483649")},
        DamagedCase{"huge_number", main_with("height", "100000000000000000000000")},
        DamagedCase{"fraction", main_with("width", "1200.0")},
        DamagedCase{"exponent", main_with("width", "12e2")},
        DamagedCase{"fraction_for_a_boolean", main_with("maximized", "0.5")},
        DamagedCase{"fraction_in_an_array", damaged("[1200,800,-8,30,100.5,100,false,true,true,false]")},
        DamagedCase{"text_for_a_number", main_with("width", "\"1200\"")},
        DamagedCase{"null_for_a_number", main_with("prev_x", "null")},
        DamagedCase{"number_for_a_boolean", main_with("visible", "1")},
        DamagedCase{"object_for_a_number", main_with("x", "{}")},
        DamagedCase{"missing_prev_y", damaged(R"({"width":1200,"height":800,"x":-8,"y":30,"prev_x":100,)"
                                              R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false})")},
        DamagedCase{"key_given_twice", damaged(R"({"width":1200,"width":1200,"height":800,"x":-8,"y":30,"prev_x":100,)"
                                               R"("prev_y":100,"maximized":false,"visible":true,"decorated":true,)"
                                               R"("fullscreen":false})")},
        DamagedCase{"unknown_key_given_twice",
                    damaged(R"({"width":1200,"height":800,"x":-8,"y":30,"prev_x":100,"prev_y":100,"extra":1,)"
                            R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false,"extra":2})")},
        DamagedCase{"array_of_nine", damaged("[1200,800,-8,30,100,100,false,true,true]")},
        DamagedCase{"array_of_eleven", damaged("[1200,800,-8,30,100,100,false,true,true,false,0]")},
        DamagedCase{"array_with_a_wrong_type", damaged("[1200,800,-8,30,100,100,0,true,true,false]")},
        DamagedCase{"entry_is_null", damaged("null")},
        DamagedCase{"entry_is_a_number", damaged("5")},
        DamagedCase{"table_is_an_array", "[]"},
        DamagedCase{"table_is_a_number", "5"},
        DamagedCase{"empty_text", ""},
        DamagedCase{"not_json", "window state"},
        DamagedCase{"cut_short", std::string(kMainFile).substr(0, 60)},
        DamagedCase{"text_after_the_object", std::string(kMainFile) + " {}"},
        DamagedCase{"nul_and_garbage_after_the_object", std::string(kMainFile) + std::string("\0", 1) + "garbage"},
        DamagedCase{"nul_after_the_object", std::string(kMainFile) + std::string("\0", 1)},
        DamagedCase{"nul_inside", std::string(kMainFile).substr(0, 20) + std::string("\0", 1) +
                                      std::string(kMainFile).substr(20)},
        DamagedCase{"number_beyond_a_double", main_with("width", "1e400")},
        DamagedCase{"negative_number_beyond_a_double", main_with("x", "-1e400")},
        DamagedCase{"four_hundred_digits", main_with("height", std::string(400, '9'))},
        DamagedCase{"number_beyond_a_double_in_an_array", damaged("[1200,800,-8,30,100,1e309,false,true,true,false]")},
        DamagedCase{"number_with_a_bad_exponent", main_with("width", "1e")},
        DamagedCase{"number_with_a_leading_zero", main_with("width", "01200")},
        DamagedCase{"comment", std::string("// saved\n") + kMainFile},
        DamagedCase{"label_not_utf8", R"({"ma)" "\xff" R"(in":[1200,800,-8,30,100,100,false,true,true,false]})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace murvane_desktop::services
