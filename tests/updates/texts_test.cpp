// The texts the updates subsystem makes from data: the release-notes section and the
// download progress in the tray tooltip.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updates/checks.h"
#include "updates/install.h"

namespace murvane_desktop::updates {
namespace {

// Builds the long inputs for the length-limit cases; a count of zero or less yields an empty
// string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// One row: the notes handed to release_notes_section, where nullopt means no notes at all, and the
// whole section expected back.
struct NotesCase {
  const char* name;
  std::optional<std::string> notes;
  std::string section;
};

// Lets gtest print a failing row by its name rather than as raw bytes of the struct.
void PrintTo(const NotesCase& c, std::ostream* os) { *os << c.name; }

class ReleaseNotesTest : public ::testing::TestWithParam<NotesCase> {};

TEST_P(ReleaseNotesTest, MakesTheSection) { EXPECT_EQ(release_notes_section(GetParam().notes), GetParam().section); }

// Absent, empty or white-space-only notes, including non-ASCII spaces and separators, give no
// section; otherwise trimmed text follows the heading. The limit is 400 characters, and a 401st is
// replaced by one ellipsis. Trimming comes before the cut, so 406 characters with three spaces on
// each side come out as exactly 400.
INSTANTIATE_TEST_SUITE_P(
    Notes, ReleaseNotesTest,
    ::testing::Values(
        NotesCase{"none", std::nullopt, ""}, NotesCase{"empty", "", ""},
        NotesCase{"only_white_space", " \t\n\r\u00a0\u2003\u3000\n", ""},
        NotesCase{"plain", "Faster start", "\n\nWhat's new:\nFaster start"},
        NotesCase{"trimmed_blank_lines", "\n\n  Faster start\n- fewer crashes\n\n\u2028", "\n\nWhat's new:\nFaster start\n- fewer crashes"},
        NotesCase{"exactly_400", repeat("a", 400), "\n\nWhat's new:\n" + repeat("a", 400)},
        NotesCase{"401_is_cut", repeat("a", 401), "\n\nWhat's new:\n" + repeat("a", 400) + "\u2026"},
        // Characters, not bytes: outside the Basic Multilingual Plane one counts as one.
        NotesCase{"astral_400", repeat("\U0001F680", 400), "\n\nWhat's new:\n" + repeat("\U0001F680", 400)},
        NotesCase{"astral_401", repeat("\U0001F680", 401), "\n\nWhat's new:\n" + repeat("\U0001F680", 400) + "\u2026"},
        NotesCase{"cut_after_trimming", "   " + repeat("\u00e9", 400) + "   ", "\n\nWhat's new:\n" + repeat("\u00e9", 400)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Piece sizes are fed in order against one announced total, where nullopt means the size is
// unknown.
struct ProgressCase {
  const char* name;
  std::vector<std::size_t> pieces;
  std::optional<std::uint64_t> total;
  std::vector<std::string> tooltips;  // every text shown, in order
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class DownloadTooltipsTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(DownloadTooltipsTest, ShowsEachWholePercentageOnce) {
  // One object per run, because the cases only hold if it adds up the pieces and remembers the
  // percentage it last showed.
  DownloadTooltips tooltips;
  std::vector<std::string> shown;
  for (std::size_t piece : GetParam().pieces) {
    // Only calls that return a text are collected, so the expectation pins both the texts and the
    // pieces that show nothing.
    if (auto text = tooltips.piece(piece, GetParam().total)) shown.push_back(*text);
  }
  EXPECT_EQ(shown, GetParam().tooltips);
}

// Prefix of every expected tooltip; the whole percentage follows it.
const std::string kAt = "Murvane \u2014 downloading an update, ";

// Worked case same_percentage_once: 5 of 1000 shows 0%, 9 rounds down to 0% again and is
// suppressed, 10 shows 1%, 1000 shows 100%. In more_than_announced, 1200 and 1800 are capped at
// 100%, shown once. Without a nonzero total nothing is shown.
INSTANTIATE_TEST_SUITE_P(
    Downloads, DownloadTooltipsTest,
    ::testing::Values(
        ProgressCase{"thousand_in_threes", {300, 300, 300, 100}, 1000, {kAt + "30%", kAt + "60%", kAt + "90%", kAt + "100%"}},
        ProgressCase{"no_total", {300, 300, 400}, std::nullopt, {}},
        ProgressCase{"zero_total", {300, 300}, 0, {}},
        ProgressCase{"first_piece_shows_zero", {1, 1, 998}, 1000, {kAt + "0%", kAt + "100%"}},
        ProgressCase{"same_percentage_once", {5, 4, 1, 990}, 1000, {kAt + "0%", kAt + "1%", kAt + "100%"}},
        ProgressCase{"more_than_announced", {600, 600, 600}, 1000, {kAt + "60%", kAt + "100%"}},
        ProgressCase{"empty_pieces", {0, 0, 10}, 10, {kAt + "0%", kAt + "100%"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each half is 9e18 bytes; multiplying the running sum by 100 would give 9e20, past the 64-bit
// limit of about 1.8e19.
TEST(DownloadTooltipsTest, HugeTotalsDoNotOverflow) {
  DownloadTooltips tooltips;
  const std::uint64_t total = 18'000'000'000'000'000'000ull;
  EXPECT_EQ(tooltips.piece(static_cast<std::size_t>(total / 2), total), kAt + "50%");
  EXPECT_EQ(tooltips.piece(static_cast<std::size_t>(total / 2), total), kAt + "100%");
}

// Both leading flags false gives Skip even with an installer type. No bundle type gives
// DownloadPage. Msi with the last flag true gives Automatic, and Nsis with it false gives Ask.
TEST(OfferModeTest, FollowsDeclineKindAndPreference) {
  using updater::BundleType;
  EXPECT_EQ(decide_offer_mode(false, false, BundleType::Nsis, true), OfferMode::Skip);
  EXPECT_EQ(decide_offer_mode(false, true, BundleType::None, true), OfferMode::DownloadPage);
  EXPECT_EQ(decide_offer_mode(true, false, BundleType::None, false), OfferMode::DownloadPage);
  EXPECT_EQ(decide_offer_mode(true, false, BundleType::Msi, true), OfferMode::Automatic);
  EXPECT_EQ(decide_offer_mode(false, true, BundleType::Nsis, false), OfferMode::Ask);
}

TEST(DownloadPageTest, IsTheServicesDownloadPage) {
  EXPECT_EQ(download_page_address(), "https://murvane.com/download");
  EXPECT_EQ(download_page_address().size(), 28u);
}

}  // namespace
}  // namespace murvane_desktop::updates
