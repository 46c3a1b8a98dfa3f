/*
 * Keeps a bounded, oldest-first list of announced navigations, and matches later decisions against
 * it by address.
 */
#include "platform/announced_navigations.h"

#include <algorithm>

namespace murvane_desktop {

void AnnouncedNavigations::announce_from_document(std::string id, std::string address) {
  add({std::move(id), std::move(address)});
}

void AnnouncedNavigations::announce_own(std::string address) { add({std::string(), std::move(address)}); }

void AnnouncedNavigations::add(Entry entry) {
  // At capacity the front entry, the oldest, is dropped before the new one is appended.
  if (entries_.size() >= kKept) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
}

bool AnnouncedNavigations::take(std::string_view address) {
  // Entries are appended in order, so the first match found is the oldest one announced for that
  // address.
  auto found = std::ranges::find(entries_, address, &Entry::address);
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

void AnnouncedNavigations::retract(std::string_view id) {
  // An empty id would match every one of the program's own entries, so it retracts nothing.
  if (id.empty()) return;
  std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
}

void AnnouncedNavigations::document_changed() {
  // Only the program's own entries, those with an empty id, survive a document change.
  std::erase_if(entries_, [](const Entry& entry) { return !entry.id.empty(); });
}

}  // namespace murvane_desktop
