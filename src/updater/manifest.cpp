/*
 * Turns an update endpoint's response body into an UpdateManifest. read_update_manifest first
 * rejects NUL bytes, then drives the JSON SAX parser with DuplicateAwareDom, which builds the same
 * tree the library would while recording the first repeated member name and bounding the nesting
 * depth. Parse failures become NotJson and repeated names NotManifest. The finished tree goes to
 * manifest_from_json, which reads the version (also accepted under "name"), optional notes and
 * pub_date (checked by check_rfc3339), and either a "platforms" map or a flat url/signature pair.
 * find_platform then answers lookups from whichever of the two forms was filled.
 */
#include "updater/manifest.h"

#include <unordered_set>
#include <vector>

#include "updater/http.h"

namespace murvane_desktop::updater {
namespace {

using json = nlohmann::json;

// Builds the DOM like the library's own parser does, and also notes the first member name that
// occurs twice within one object.
class DuplicateAwareDom final : public nlohmann::json_sax<json> {
 public:
  // The finished tree, meaningful only after sax_parse has returned true.
  json root;
  // The first member name seen twice in one object; later repeats are not recorded, and the tree
  // keeps the last value given for that name.
  std::optional<std::string> duplicate;
  // Set by parse_error or by the depth limit; stays empty when parsing stopped for any other
  // reason, and the caller then uses a generic message.
  std::string error;

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(json::binary(std::move(v))); }
  // The new object is placed into its parent before it is pushed, so its members land in it until
  // end_object pops it; each open container gets its own key set.
  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    json* slot = place(json::object());
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // operator[] creates the member as null at once, and pending_ points at it so place can fill
    // it when the value arrives; for a repeated name it points at the existing member, which is
    // then overwritten.
    if (!keys_.back().insert(k).second && !duplicate) duplicate = k;
    pending_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override {
    // Undoes the increment made by deeper() and pops the stack and key set together, keeping
    // depth_, stack_ and keys_ in step with the start calls.
    --depth_;
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    stack_.push_back(place(json::array()));
    // Arrays get an empty key set too, so keys_ can be popped alongside stack_ whatever kind of
    // container closes.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    --depth_;
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Open containers inside root, innermost last. Each pointer refers to an element of the
  // container below it, which gets no new elements until that pointer is popped, so the pointers
  // stay valid.
  std::vector<json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  // The member slot made by the latest key call; used only when the innermost container is an
  // object.
  json* pending_ = nullptr;
  std::size_t depth_ = 0;

  // Every level costs a value, a key set and a stack slot, so the depth is bounded.
  bool deeper() {
    // With the bound of 128, the 128th nested container is accepted and the 129th stops the parse.
    if (++depth_ <= kMaxManifestDepth) return true;
    error = "the body nests objects and arrays deeper than " + std::to_string(kMaxManifestDepth) + " levels";
    return false;
  }

  template <class V>
  bool add(V&& v) {
    place(json(std::forward<V>(v)));
    return true;
  }
  // Returns where the value now lives so start_object and start_array can push it: root at top
  // level, the new last element of an array, or the member slot named by the latest key.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }
};

// Scalars are shown with their JSON text so a type error names the offending value, e.g. integer
// `3`; strings and containers are only named.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Gives messages such as: invalid type: integer `3`, expected a string for `url`.
std::unexpected<Error> wrong_type(const json& v, std::string_view field, std::string_view expected) {
  return fail("invalid type: " + type_name(v) + ", expected " + std::string(expected) + " for `" +
              std::string(field) + "`");
}

// An optional text member: absent or null gives none.
Result<std::optional<std::string>> optional_text(const json& obj, const char* field) {
  auto it = obj.find(field);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return wrong_type(*it, field, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Both url and signature must be present strings, and url must then parse as an address; key only
// names the platform in error messages.
Result<PlatformEntry> read_platform_entry(const json& v, std::string_view key) {
  if (!v.is_object()) return wrong_type(v, key, "a map");
  auto url = optional_text(v, "url");
  if (!url) return std::unexpected(url.error());
  if (!*url) return fail("missing field `url` for `" + std::string(key) + "`");
  auto signature = optional_text(v, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*signature) return fail("missing field `signature` for `" + std::string(key) + "`");
  auto address = parse_address(**url);
  if (!address) return std::unexpected(address.error());
  return PlatformEntry{std::move(*address), std::move(**signature)};
}

// Reads exactly n decimal digits starting at `at` and fails if the text is too short or any of
// them is not a digit, so callers need no separate bounds check before it.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Status check_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset, e.g. 2024-05-01T12:30:00.25+02:00
  int year, month, day, hour, minute, second;
  // Each size check comes before the separator index it guards; digits() checks its own range.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, day)) {
    return fail("the date must be written as YYYY-MM-DD");
  }
  // A lower-case t or a space is also accepted as the date/time separator.
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return fail("a \"T\" must separate the date and the time");
  }
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return fail("the time must be written as hh:mm:ss");
  }
  std::size_t at = 19;
  // The fraction may have any number of digits but needs at least one; for ...12:30:00.25+02:00
  // the index moves from 19 to 22, where the offset starts.
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return fail("the fraction of a second has no digits");
  }
  if (at >= s.size()) return fail("the time offset is missing");
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    // The at + 3 >= size test keeps s[at + 3] in range and makes sure minute digits follow; for
    // +02:00 starting at 22 it reads ':' at 25 and the minutes at 26, leaving at at 28, the
    // string's length.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om)) {
      return fail("the time offset must be written as Z or +hh:mm");
    }
    if (oh > 23 || om > 59) return fail("the time offset is out of range");
    at += 6;
  } else {
    return fail("the time offset must be written as Z or +hh:mm");
  }
  if (at != s.size()) return fail("unexpected text after the time offset");
  // Values are range-checked only after the whole shape has matched, so a malformed string reports
  // its shape error first.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return fail("the month is out of range");
  // Gregorian rule: 2024 and 2000 are leap years and 1900 is not, so 1900-02-29 fails as a day out
  // of range.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return fail("the day is out of range");
  // A seconds value of 60 is accepted for a leap second.
  if (hour > 23 || minute > 59 || second > 60) return fail("the time is out of range");
  return {};
}

std::expected<UpdateManifest, ManifestError> read_update_manifest(std::string_view body) {
  // The parser takes a NUL byte for the end of its input and would accept a manifest followed
  // by a NUL and anything at all; JSON allows no NUL byte anywhere.
  if (const std::size_t at = body.find('\0'); at != std::string_view::npos) {
    // The reported position is 1-based: a NUL as the very first byte gives byte 1.
    return std::unexpected(ManifestError{ManifestError::Kind::NotJson,
                                         "parse error at byte " + std::to_string(at + 1) +
                                             ": a NUL byte, which JSON does not allow"});
  }
  DuplicateAwareDom dom;
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &dom);
  } catch (const std::exception& ex) {
    // The parser reports through parse_error; anything else (memory) ends up here.
    return std::unexpected(ManifestError{ManifestError::Kind::NotJson, ex.what()});
  }
  if (!ok) {
    return std::unexpected(ManifestError{ManifestError::Kind::NotJson,
                                         dom.error.empty() ? "the body is not JSON" : dom.error});
  }
  // Checked only after a complete parse, so a body that both repeats a name and is malformed
  // counts as NotJson.
  if (dom.duplicate) {
    return std::unexpected(ManifestError{ManifestError::Kind::NotManifest, "duplicate field `" + *dom.duplicate + "`"});
  }
  // manifest_from_json takes "name" in place of "version", so having both counts as the version
  // being given twice.
  if (dom.root.is_object() && dom.root.contains("version") && dom.root.contains("name")) {
    return std::unexpected(ManifestError{ManifestError::Kind::NotManifest, "duplicate field `version`"});
  }
  auto manifest = manifest_from_json(std::move(dom.root));
  if (!manifest) return std::unexpected(ManifestError{ManifestError::Kind::NotManifest, manifest.error().message});
  return std::move(*manifest);
}

Result<UpdateManifest> manifest_from_json(json value) {
  // Exceptions thrown by the JSON accessors are caught below and returned as an ordinary error.
  try {
    if (!value.is_object()) return fail("invalid type: " + type_name(value) + ", expected the update manifest map");
    UpdateManifest m;

    // "version" wins when present, so "name" is read only as a fallback; a missing value is still
    // reported as `version`.
    const char* version_field = value.contains("version") ? "version" : "name";
    auto version_text = optional_text(value, version_field);
    if (!version_text) return std::unexpected(version_text.error());
    if (!*version_text) return fail("missing field `version`");
    std::string_view v = **version_text;
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    auto version = SemVer::parse(v);
    if (!version) return std::unexpected(version.error());
    m.version = std::move(*version);

    auto notes = optional_text(value, "notes");
    if (!notes) return std::unexpected(notes.error());
    m.notes = std::move(*notes);

    auto pub_date = optional_text(value, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    if (*pub_date) {
      if (auto ok = check_rfc3339(**pub_date); !ok) return fail("invalid value for `pub_date`: " + ok.error().message);
      m.pub_date = std::move(*pub_date);
    }

    auto platforms = value.find("platforms");
    // A null "platforms" counts as absent and selects the flat form, so only one of platforms and
    // flat is filled.
    if (platforms != value.end() && !platforms->is_null()) {
      if (!platforms->is_object()) return wrong_type(*platforms, "platforms", "a map");
      std::map<std::string, PlatformEntry> entries;
      // A single bad entry fails the whole manifest; the map orders keys by its own sorting, not
      // by their order in the JSON.
      for (auto it = platforms->begin(); it != platforms->end(); ++it) {
        auto entry = read_platform_entry(it.value(), it.key());
        if (!entry) return std::unexpected(entry.error());
        entries.emplace(it.key(), std::move(*entry));
      }
      m.platforms = std::move(entries);
    } else {
      auto url = optional_text(value, "url");
      if (!url) return std::unexpected(url.error());
      auto signature = optional_text(value, "signature");
      if (!signature) return std::unexpected(signature.error());
      // Both fields are type-checked before either is reported missing, so a wrongly typed
      // signature is reported even when url is absent.
      if (!*url) return fail(std::string(kUrlNotSet));
      if (!*signature) return fail(std::string(kSignatureNotSet));
      auto address = parse_address(**url);
      if (!address) return std::unexpected(address.error());
      m.flat = PlatformEntry{std::move(*address), std::move(**signature)};
    }
    // raw keeps the whole received object, including members this reader does not look at.
    m.raw = std::move(value);
    return m;
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

std::optional<PlatformEntry> find_platform(const UpdateManifest& manifest, std::string_view key) {
  // When platforms is set, a key not in it gives none; flat is empty in that case, so it is no
  // fallback.
  if (manifest.platforms) {
    auto it = manifest.platforms->find(std::string(key));
    if (it == manifest.platforms->end()) return std::nullopt;
    return it->second;
  }
  return manifest.flat;
}

}  // namespace murvane_desktop::updater
