/*
 * Compiles a glob pattern once into a token list, then matches text against it. compile reads the
 * pattern left to right, turning each literal byte, escape, "?" and run of stars into one token,
 * and each bracket expression into a 256-entry byte table in sets_ that a Set token refers to by
 * index. matches walks tokens and text together and asks token_matches about single-byte tokens;
 * stars are handled by matches alone, so token_matches reports false for them.
 */
#include "config/permissions/glob.h"

#include <cstring>

namespace murvane_desktop::config {

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern glob;
  glob.text_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '*') {
      // A run of stars matches what one star matches.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Kind::AnyRun) {
        glob.tokens_.push_back({Kind::AnyRun, 0, false, 0});
      }
      ++i;
    } else if (c == '?') {
      glob.tokens_.push_back({Kind::AnyByte, 0, false, 0});
      ++i;
    } else if (c == '\\') {
      if (i + 1 == pattern.size()) {
        return fail("glob pattern \"" + glob.text_ + "\" ends in an escape");
      }
      glob.tokens_.push_back({Kind::Byte, static_cast<unsigned char>(pattern[i + 1]), false, 0});
      i += 2;
    } else if (c == '[') {
      std::size_t j = i + 1;
      bool negated = false;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        negated = true;
        ++j;
      }
      ByteSet set;
      std::memset(set.members, 0, sizeof set.members);
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        auto low = static_cast<unsigned char>(pattern[j]);
        // A "]" closes the set only after one member has been read, so in "[]a]" or "[!]a]" the
        // first "]" is a member; the check comes before escape handling, so "\]" is always a
        // member.
        if (low == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        if (low == '\\') {
          // A "\" as the last byte leaves closed false, so the pattern fails as an unclosed "[".
          if (j + 1 == pattern.size()) break;
          low = static_cast<unsigned char>(pattern[++j]);
        }
        ++j;
        unsigned char high = low;
        // A "-" starts a range only when a byte other than "]" follows it; in "[a-]" the "-"
        // becomes a member of its own on the next pass.
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          high = static_cast<unsigned char>(pattern[j + 1]);
          j += 2;
          if (high == '\\') {
            if (j == pattern.size()) break;
            high = static_cast<unsigned char>(pattern[j++]);
          }
          if (high < low) {
            return fail("glob pattern \"" + glob.text_ + "\" has a reversed range");
          }
        }
        // The counter is unsigned rather than unsigned char so that high == 255 ends the loop
        // instead of wrapping to 0.
        for (unsigned v = low; v <= high; ++v) set.members[v] = true;
      }
      if (!closed) {
        return fail("glob pattern \"" + glob.text_ + "\" has an unclosed \"[\"");
      }
      glob.sets_.push_back(set);
      glob.tokens_.push_back({Kind::Set, 0, negated, glob.sets_.size() - 1});
      i = j;
    } else {
      glob.tokens_.push_back({Kind::Byte, c, false, 0});
      ++i;
    }
  }
  return glob;
}

bool GlobPattern::token_matches(const Token& token, unsigned char c) const noexcept {
  switch (token.kind) {
    case Kind::Byte:
      return token.byte == c;
    case Kind::AnyByte:
      return true;
    case Kind::Set:
      // Comparing with negated turns the table into its complement for "[!...]" and "[^...]".
      return sets_[token.set].members[c] != token.negated;
    case Kind::AnyRun:
      break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const noexcept {
  // Greedy matching that returns to the last star on a mismatch: the star takes one more byte
  // and the rest of the pattern is tried again from there. Earlier stars never need to be
  // revisited, so this takes at most pattern length times text length steps.
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = tokens_.size();  // none yet
  std::size_t star_text = 0;
  while (t < text.size()) {
    const auto c = static_cast<unsigned char>(text[t]);
    if (p < tokens_.size() && tokens_[p].kind == Kind::AnyRun) {
      star = p++;
      star_text = t;
    } else if (p < tokens_.size() && token_matches(tokens_[p], c)) {
      ++p;
      ++t;
    } else if (star != tokens_.size()) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Kind::AnyRun) ++p;
  // Trailing stars may match nothing, so "*" accepts the empty text, while an empty pattern
  // accepts only the empty text.
  return p == tokens_.size();
}

}  // namespace murvane_desktop::config
