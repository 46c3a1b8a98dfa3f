// Glob patterns for window and web-view labels and for remote page addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace murvane_desktop::config {

// A compiled glob pattern, matched against the whole text, byte by byte and case-sensitively.
//   *      any run of bytes, the empty one included
//   ?      exactly one byte
//   [abc]  one byte of the set; ranges such as [a-z]; [!abc] or [^abc] for the complement;
//          a "]" right after the opening bracket (or after its "!" or "^") is a member
//   \c     the byte c itself
// Every other byte stands for itself, so a pattern without these characters matches only the
// text equal to it.
class GlobPattern {
 public:
  // Fails on a pattern that ends in a lone "\", a "[" without its "]", or a range whose
  // bounds are reversed.
  [[nodiscard]] static Result<GlobPattern> compile(std::string_view pattern);

  [[nodiscard]] bool matches(std::string_view text) const noexcept;

  // The pattern's source text.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  friend bool operator==(const GlobPattern& a, const GlobPattern& b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  enum class Kind : unsigned char { Byte, AnyByte, AnyRun, Set };
  struct Token {
    Kind kind;
    unsigned char byte;  // Kind::Byte
    bool negated;        // Kind::Set
    std::size_t set;     // Kind::Set: index into sets_
  };
  struct ByteSet {
    bool members[256];
  };

  GlobPattern() = default;
  [[nodiscard]] bool token_matches(const Token& token, unsigned char c) const noexcept;

  std::string text_;
  std::vector<Token> tokens_;
  std::vector<ByteSet> sets_;
};

}  // namespace murvane_desktop::config
