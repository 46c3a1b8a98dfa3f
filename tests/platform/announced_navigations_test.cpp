#include "platform/announced_navigations.h"

#include <gtest/gtest.h>

#include <string>

namespace murvane_desktop {
namespace {

const std::string kForeign = "https://foreign.example/pay?amount=100";

TEST(AnnouncedNavigationsTest, AnAnnouncementDecidesOneNavigationOnly) {
  AnnouncedNavigations announced;
  announced.announce_from_document("d.1", kForeign);
  EXPECT_TRUE(announced.take(kForeign));
  // The same address asked for again (a frame's, later) was announced by nobody.
  EXPECT_FALSE(announced.take(kForeign));
  EXPECT_EQ(announced.size(), 0u);
  // Two navigations to one address: two announcements, each taken once.
  announced.announce_from_document("d.2", kForeign);
  announced.announce_from_document("d.3", kForeign);
  EXPECT_TRUE(announced.take(kForeign));
  EXPECT_TRUE(announced.take(kForeign));
  EXPECT_FALSE(announced.take(kForeign));
}

TEST(AnnouncedNavigationsTest, ARetractedAnnouncementDecidesNothingAndOthersStay) {
  AnnouncedNavigations announced;
  announced.announce_from_document("d.1", kForeign);
  announced.announce_from_document("d.2", kForeign);
  announced.announce_from_document("d.3", "https://other.example/");
  announced.retract("d.1");
  // d.2 still waits for its own decision.
  EXPECT_TRUE(announced.take(kForeign));
  EXPECT_FALSE(announced.take(kForeign));
  // Retracting one already taken, or one never heard of, changes nothing.
  announced.retract("d.2");
  announced.retract("unknown");
  announced.retract("");
  EXPECT_TRUE(announced.take("https://other.example/"));
}

TEST(AnnouncedNavigationsTest, ANewDocumentEndsTheOldOnesAnnouncementsButNotTheProgramsOwn) {
  AnnouncedNavigations announced;
  announced.announce_from_document("d.1", kForeign);
  announced.announce_own("https://service.example/auth/enter");
  announced.document_changed();
  EXPECT_FALSE(announced.take(kForeign));
  EXPECT_TRUE(announced.take("https://service.example/auth/enter"));
  // A late retraction from the old document finds nothing of the new one's.
  announced.announce_from_document("e.1", kForeign);
  announced.retract("d.1");
  EXPECT_TRUE(announced.take(kForeign));
}

TEST(AnnouncedNavigationsTest, TheListIsBoundedAndKeepsTheNewest) {
  AnnouncedNavigations announced;
  for (std::size_t i = 0; i < AnnouncedNavigations::kKept + 5; ++i) {
    announced.announce_from_document("d." + std::to_string(i), "https://a.example/" + std::to_string(i));
  }
  EXPECT_EQ(announced.size(), AnnouncedNavigations::kKept);
  EXPECT_FALSE(announced.take("https://a.example/0"));
  EXPECT_FALSE(announced.take("https://a.example/4"));
  EXPECT_TRUE(announced.take("https://a.example/5"));
  EXPECT_TRUE(announced.take("https://a.example/" + std::to_string(AnnouncedNavigations::kKept + 4)));
}

}  // namespace
}  // namespace murvane_desktop
