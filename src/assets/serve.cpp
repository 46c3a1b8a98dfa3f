/*
 * Looks up an embedded asset, decompresses it with Brotli and, for an HTML page, rewrites both the
 * body and the content security policy before returning them. The configured policy is split into
 * directives and their sources. Each nonce placeholder in the page is replaced by a fresh number
 * from getrandom. script-src and style-src are found or appended and given 'self', one 'nonce-…'
 * source per filled placeholder and the page's stored hash sources, and the directives are then
 * written back as text. Any other asset returns with its body unchanged and an empty policy.
 */
#include "assets/serve.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"

namespace murvane_desktop {
namespace {

// One directive as parse_policy reads it: the name as written and its sources in order, which
// write_policy turns back into text.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Only these five ASCII characters separate words, so a vertical tab stays inside a word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers only A–Z on both sides, so "Script-SRC" matches "script-src"; texts of different lengths
// return false at once.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Runs of blanks count as one separator and empty words are dropped: " a  b " gives {"a", "b"},
// and all-blank text gives no words.
std::vector<std::string> split_at_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// "a b; c d" -> {a: [b]}, {c: [d]}; empty directives are skipped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The `<=` makes one more pass after the last ';', so the text after it is parsed too. "a;"
  // yields the pieces "a" and "", and an empty policy yields one empty piece and no directives.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words = split_at_blanks(policy.substr(start, end - start));
    if (!words.empty()) {
      // The first word names the directive and the remaining words, moved across, are its sources.
      Directive directive{std::move(words.front()), {}};
      directive.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  return directives;
}

// Joins directives with "; " and sources with single spaces, so " a  b ;c" comes out as "a b; c";
// a directive without sources is written as its bare name.
std::string write_policy(const std::vector<Directive>& directives) {
  std::string text;
  for (const Directive& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const std::string& source : directive.sources) {
      text += ' ';
      text += source;
    }
  }
  return text;
}

// Returns the first directive whose name matches case-insensitively, or else appends an empty one.
// The reference is only good until the vector next grows.
Directive& find_or_add(std::vector<Directive>& directives, std::string_view name) {
  for (Directive& directive : directives) {
    if (equals_ignoring_case(directive.name, name)) return directive;
  }
  directives.push_back(Directive{std::string(name), {}});
  return directives.back();
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped. EINTR
  // is retried, and any other failure ends the process through fatal.
  while (filled < sizeof value) {
    ssize_t n = ::getrandom(out + filled, sizeof value - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return value;
}

// Replaces each occurrence of `placeholder` in `text` with a new random number and returns
// the numbers in the order they were written.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = text.find(placeholder);
  while (at != std::string::npos) {
    std::string nonce = std::to_string(random_u64());
    text.replace(at, placeholder.size(), nonce);
    // The search resumes after the inserted digits, so each placeholder is replaced exactly once,
    // and in "x{{p}}y{{p}}" both are found in turn.
    at = text.find(placeholder, at + nonce.size());
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

void add_hashes(std::vector<std::string>& out, std::span<const CspHashSource> sources, CspSourceKind kind) {
  for (const CspHashSource& source : sources) {
    if (source.kind == kind) out.emplace_back(source.source);
  }
}

// Every page entry whose key matches exactly contributes, then the entries for all pages; only
// sources of `kind` are kept.
std::vector<std::string> stored_hashes(const CspHashes& hashes, std::string_view key, CspSourceKind kind) {
  std::vector<std::string> out;
  for (const CspPageHashes& page : hashes.pages) {
    if (page.key == key) add_hashes(out, page.sources, kind);
  }
  add_hashes(out, hashes.every_page, kind);
  return out;
}

void extend_directive(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
  // With neither nonces nor hashes of this kind, the directive is left as configured and is not
  // created.
  if (nonces.empty() && hashes.empty()) return;
  Directive& directive = find_or_add(directives, name);
  bool has_self = false;
  for (const std::string& source : directive.sources) {
    if (equals_ignoring_case(source, "'self'")) has_self = true;
  }
  // 'self' is added only if no source already equals it in any case, and the new sources follow
  // the configured ones. For example, "script-src https:" with nonce 42 becomes "script-src https:
  // 'self' 'nonce-42'".
  if (!has_self) directive.sources.emplace_back("'self'");
  for (const std::string& nonce : nonces) directive.sources.push_back("'nonce-" + nonce + "'");
  for (const std::string& hash : hashes) directive.sources.push_back(hash);
}

std::string decompress(const EmbeddedAsset& asset) {
  // The decoder gets exactly the recorded size as its capacity and reports in `decoded` how much
  // it wrote, so output that is too long fails the call and output that is too short fails the
  // size check.
  std::string text(asset.size, '\0');
  std::size_t decoded = text.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                                       reinterpret_cast<std::uint8_t*>(text.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    fatal("embedded asset " + std::string(asset.key) + " does not decompress");
  }
  return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

// Extensions are compared case-insensitively in table order, so "/A.HTM" is text/html; no match
// gives application/octet-stream.
std::string_view mime_type_of(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html"},       {".htm", "text/html"},        {".css", "text/css"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},  {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},        {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},     {".txt", "text/plain"},
  };
  for (const Type& type : types) {
    if (ends_with(key, type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

}  // namespace

// Linear search with an exact, case-sensitive comparison of the key.
const EmbeddedAsset* find_embedded_asset(const EmbeddedAssets& assets, std::string_view key) {
  for (const EmbeddedAsset& asset : assets.assets) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::optional<ServedAsset> serve_embedded_asset(const EmbeddedAssets& assets, std::string_view path,
                                                std::string_view policy) {
  const EmbeddedAsset* asset = find_embedded_asset(assets, path);
  if (asset == nullptr) return std::nullopt;

  // The policy starts empty, and a non-HTML asset leaves here with it still empty.
  ServedAsset served{decompress(*asset), mime_type_of(asset->key), {}};
  if (served.mime_type != "text/html") return served;

  std::vector<Directive> directives = parse_policy(policy);
  struct Kind {
    CspSourceKind kind;
    std::string_view directive;
    std::string_view placeholder;
  };
  static constexpr Kind kinds[] = {
      {CspSourceKind::Script, "script-src", script_nonce_placeholder},
      {CspSourceKind::Style, "style-src", style_nonce_placeholder},
  };
  // Script placeholders are filled before style ones, and each kind's nonces go only into its own
  // directive.
  for (const Kind& kind : kinds) {
    std::vector<std::string> nonces = fill_nonces(served.body, kind.placeholder);
    extend_directive(directives, kind.directive, nonces, stored_hashes(assets.csp_hashes, asset->key, kind.kind));
  }
  // A page is always sent the re-written policy, normalised as in write_policy even when nothing
  // was added.
  served.content_security_policy = write_policy(directives);
  return served;
}

}  // namespace murvane_desktop
