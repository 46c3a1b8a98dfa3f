// The top document's own navigations, announced before they ask for their decision, so that
// a navigation that asks can be told from a frame's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murvane_desktop {

class AnnouncedNavigations {
 public:
  // At most this many are kept; a newer one pushes out the oldest.
  static constexpr std::size_t kKept = 32;

  // A navigation of the current top document, by its id (unique within the web view's life),
  // about to ask for its decision.
  void announce_from_document(std::string id, std::string address);
  // A navigation the program starts itself. It belongs to no document: a new document does
  // not take it off.
  void announce_own(std::string address);
  // The decision of a navigation to `address` is asked for: true when one was announced and
  // is still waiting (the oldest such is taken off, so that it decides only this one).
  [[nodiscard]] bool take(std::string_view address);
  // The navigation `id` will never ask (the page cancelled it, or took it over in the same
  // document). Nothing happens when it was taken already.
  void retract(std::string_view id);
  // A new top document is shown: the old one's navigations ask no more.
  void document_changed();

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;  // empty: the program's own
    std::string address;
  };
  void add(Entry entry);
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace murvane_desktop
