/*
 * Parses URL text into a Url with the URL Standard's basic parser, run as a state machine over
 * preprocessed UTF-8 bytes. The parse loop reads one byte per step through `at`; a state re-reads
 * the current byte by decrementing `pointer`, and the authority, host, path, query and fragment
 * states consume whole runs at once through run_length. Components collect in a UrlBuilder, and
 * finish() lays them out as a single serialised buffer with offsets that the Url accessors slice.
 * Relative input reads the base's components back through those same accessors and offsets, and
 * origin() re-parses a blob URL's path.
 */
#include "url/url.h"

#include <array>
#include <cstddef>
#include <limits>

#include "url/host.h"
#include "url/percent_encode.h"

namespace murvane_desktop::url {
namespace {

using detail::append_encoded;

// Returned by `at` for any position outside the input. The loop runs one extra step with `pointer
// == length`, so each state that rewinds at the end lets the next state see kEof too.
constexpr int kEof = -1;

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only 'A'..'Z' change; every other byte, non-ASCII included, comes back as it was.
char ascii_lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c); }

// The default port of a special scheme, 0 for "file" (special, no default port), and -1
// for a scheme that is not special.
int special_scheme_port(std::string_view scheme) {
  // The comparisons are exact, so callers pass a scheme that is already lowercase; "HTTP" would
  // give -1.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return 0;
  return -1;
}

// A Windows drive letter: an ASCII letter followed by ':' or '|'.
bool is_windows_drive_letter(std::string_view s) {
  // "c|" and "C:" qualify, but "C:/" does not, because the size must be exactly 2.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// "C:", "C:/x" and "c|#f" start with a drive letter; "C:x" does not, because the third byte must
// end the segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Only `a` is lowered, so `lower` must already be lowercase: "%2E" matches "%2e".
bool equals_ascii_case_insensitive(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  }
  return true;
}

// The path buffer is already path-encoded, and '%' is not in the path set, so "%2e" reaches here
// unchanged.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ascii_case_insensitive(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ascii_case_insensitive(s, ".%2e") || equals_ascii_case_insensitive(s, "%2e.") ||
         equals_ascii_case_insensitive(s, "%2e%2e");
}

// Whether `s` is well-formed UTF-8. With `repaired`, also writes a copy of `s` in which
// every ill-formed sequence is replaced with U+FFFD the way the Encoding Standard's UTF-8
// decoder does it (one replacement per maximal ill-formed subpart).
bool is_valid_utf8(std::string_view s, std::string* repaired) {
  bool valid = true;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (repaired) repaired->push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int needed = 0;
    // Bounds for the first continuation byte: E0 needs A0..BF and F0 needs 90..BF to rule out
    // overlong forms, ED stops at 9F to rule out surrogates, and F4 stops at 8F to stay at or
    // below U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    // C0, C1, F5..FF and a lone continuation byte leave `needed` at 0, so `ok` starts false and
    // the byte is ill-formed.
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    }
    std::size_t j = i + 1;
    bool ok = needed > 0;
    for (int k = 0; ok && k < needed; ++k) {
      if (j >= n) {
        ok = false;
        break;
      }
      unsigned char next = static_cast<unsigned char>(s[j]);
      if (next < lower || next > upper) {
        ok = false;
        break;
      }
      // Only the first continuation byte has the narrowed range; every later one may be anything
      // from 80 to BF.
      lower = 0x80;
      upper = 0xBF;
      ++j;
    }
    if (ok) {
      if (repaired) repaired->append(s.substr(i, j - i));
    } else {
      valid = false;
      // Without a repair buffer, the first error settles the answer.
      if (!repaired) return false;
      repaired->append("\xEF\xBF\xBD");
      // The byte that broke the sequence is looked at again on its own.
      if (needed == 0) j = i + 1;
    }
    // On failure `j` stops at the byte that broke the sequence. For E2 82 41, one U+FFFD replaces
    // E2 82 and 41 is then read as ASCII.
    i = j;
  }
  return valid;
}

// Strips leading and trailing C0 controls and spaces, removes tabs and newlines and repairs
// ill-formed UTF-8. Returns a view of `input` itself when nothing needed changing.
std::string_view preprocess(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Stripping above already covered every byte up to 0x20, tabs and newlines included, so only
  // inner ones are left to find.
  bool has_tab_or_newline = false;
  bool ascii = true;
  for (char c : input) {
    has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // The UTF-8 scan is skipped when every byte is ASCII.
  bool valid = ascii || is_valid_utf8(input, nullptr);
  // The common case costs no copy: the view points into the caller's input, so both `raw_input`
  // and `storage` must outlive its use.
  if (!has_tab_or_newline && valid) return input;
  std::string cleaned;
  std::string_view source = input;
  // Tabs and newlines are removed before the repair, so a sequence they split is judged as if they
  // were never there.
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    source = cleaned;
  }
  // Reaching here with valid UTF-8 means a tab or newline was removed, so `cleaned` holds the
  // result.
  if (valid) {
    storage = std::move(cleaned);
  } else {
    storage.clear();
    storage.reserve(source.size() + 8);
    is_valid_utf8(source, &storage);
  }
  return storage;
}

// A set of bytes that end a run (see run_length), as a lookup table.
struct Stops {
  // Indexed by byte value; true marks a byte that stops a run.
  std::array<bool, 256> member{};
};

constexpr Stops make_stops(std::string_view bytes) {
  Stops stops;
  for (char c : bytes) stops.member[static_cast<unsigned char>(c)] = true;
  return stops;
}

// The special variants add '\\', which special URLs treat like '/'. The host sets add ':' for the
// port and '[' and ']' so the host state can track brackets.
constexpr Stops kAuthorityStops = make_stops("@/?#");
constexpr Stops kSpecialAuthorityStops = make_stops("@/?#\\");
constexpr Stops kHostStops = make_stops(":/?#[]");
constexpr Stops kSpecialHostStops = make_stops(":/?#\\[]");
constexpr Stops kPathStops = make_stops("/?#");
constexpr Stops kSpecialPathStops = make_stops("/?#\\");
constexpr Stops kQueryStops = make_stops("#");

// The length of the run of bytes from `from` on that contains none of `stops`.
std::size_t run_length(std::string_view input, std::size_t from, const Stops& stops) {
  std::size_t i = from;
  while (i < input.size() && !stops.member[static_cast<unsigned char>(input[i])]) ++i;
  return i - from;
}

}  // namespace

// The URL record while it is being parsed. The path is kept serialised: for a list path,
// each segment preceded by "/" (so the list [] is "" and [""] is "/"), with the number of
// segments beside it; for an opaque path, the opaque text.
class UrlBuilder {
 public:
  std::string scheme;
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;
  // -1 means no port, which includes a port equal to the scheme's default.
  std::int32_t port = -1;
  std::string path;
  // Counts the segments of a list path; ignored for an opaque path.
  std::size_t segments = 0;
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
  // Because "file" maps to 0, special() is true for file URLs as well.
  int scheme_port = -1;  // special_scheme_port(scheme)

  bool special() const { return scheme_port >= 0; }

  void set_scheme(std::string_view s) {
    scheme.assign(s);
    scheme_port = special_scheme_port(scheme);
  }

  // The username comes straight from the base's offsets. The host comes from hostname_view, which
  // leaves the port out, and the port comes from `port_` instead.
  void copy_authority_from(const Url& base) {
    username.assign(base.buffer_, base.username_begin_, base.username_end_ - base.username_begin_);
    password = base.password();
    has_host = base.has_host_;
    host.assign(base.hostname_view());
    port = base.port_;
  }

  // Counting '/' gives the segment count because a segment never holds a '/': the path state stops
  // each run at one. For example "" gives 0, "/" gives 1 and "/a/b" gives 2.
  void copy_path_from(const Url& base) {
    opaque_path = base.opaque_path_;
    path.assign(base.pathname_view());
    segments = 0;
    if (!opaque_path) {
      for (char c : path) segments += c == '/';
    }
  }

  void copy_query_from(const Url& base) {
    auto q = base.query_view();
    has_query = q.has_value();
    if (q) {
      query.assign(*q);
    } else {
      query.clear();
    }
  }

  void append_segment(std::string_view segment) {
    path.push_back('/');
    path.append(segment);
    ++segments;
  }

  // For "/C:/x" this returns "C:"; for "/" it returns an empty view, which is the single empty
  // segment.
  std::string_view first_segment() const {
    if (segments == 0) return {};
    std::string_view p(path);
    std::size_t end = p.find('/', 1);
    return p.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  }

  // A file URL whose only segment is a normalised drive letter keeps it, so ".." cannot climb
  // above "C:". Otherwise "/a/b" becomes "/a"; with segments above 0 the path starts with '/', so
  // rfind always finds one.
  void shorten_path() {
    if (scheme == "file" && segments == 1 && is_normalized_windows_drive_letter(first_segment())) return;
    if (segments == 0) return;
    path.erase(path.rfind('/'));
    --segments;
  }

  void clear_path() {
    path.clear();
    segments = 0;
  }

  // A port equal to the default is dropped: 80 on http is stored as -1. A non-special scheme has
  // `scheme_port` -1, so it keeps every port.
  void set_port(std::int32_t value) { port = (value == scheme_port) ? -1 : value; }

  Url finish() const;
};

Url UrlBuilder::finish() const {
  Url url;
  // Credentials are written only when there is a host.
  bool credentials = !username.empty() || !password.empty();
  bool dot_prefix = !has_host && !opaque_path && segments > 1 && path.size() >= 2 && path[1] == '/';
  std::string port_text = port >= 0 ? std::to_string(port) : std::string();

  // The exact output size, so the single reserve covers every append below.
  std::size_t size = scheme.size() + 1 + path.size() + (dot_prefix ? 2 : 0);
  if (has_host) {
    size += 2 + host.size() + (port >= 0 ? 1 + port_text.size() : 0);
    if (credentials) size += username.size() + (password.empty() ? 0 : 1 + password.size()) + 1;
  }
  if (has_query) size += 1 + query.size();
  if (has_fragment) size += 1 + fragment.size();

  std::string& b = url.buffer_;
  b.reserve(size);
  b += scheme;
  url.scheme_end_ = static_cast<std::uint32_t>(b.size());
  b.push_back(':');
  if (has_host) {
    b += "//";
    url.username_begin_ = static_cast<std::uint32_t>(b.size());
    if (credentials) {
      b += username;
      url.username_end_ = static_cast<std::uint32_t>(b.size());
      if (!password.empty()) {
        b.push_back(':');
        b += password;
      }
      b.push_back('@');
    } else {
      // With no credentials, username_end_ equals host_begin_, which makes password() return
      // empty.
      url.username_end_ = url.username_begin_;
    }
    url.host_begin_ = static_cast<std::uint32_t>(b.size());
    b += host;
    url.host_end_ = static_cast<std::uint32_t>(b.size());
    if (port >= 0) {
      b.push_back(':');
      b += port_text;
    }
  } else {
    // Without a host every authority offset is the same position, so all the authority views are
    // empty.
    url.username_begin_ = url.username_end_ = url.host_begin_ = url.host_end_ = static_cast<std::uint32_t>(b.size());
  }
  // Placed after the port, so host() includes ":port" while hostname() does not.
  url.authority_end_ = static_cast<std::uint32_t>(b.size());
  // The "/." falls between authority_end_ and pathname_begin_, so pathname_view never includes it.
  if (dot_prefix) b += "/.";
  url.pathname_begin_ = static_cast<std::uint32_t>(b.size());
  b += path;
  // Points at the '?' when there is a query; otherwise it equals fragment_begin_.
  url.query_begin_ = static_cast<std::uint32_t>(b.size());
  if (has_query) {
    b.push_back('?');
    b += query;
  }
  url.fragment_begin_ = static_cast<std::uint32_t>(b.size());
  if (has_fragment) {
    b.push_back('#');
    b += fragment;
  }
  url.port_ = port;
  url.has_host_ = has_host;
  url.opaque_path_ = opaque_path;
  url.has_query_ = has_query;
  url.has_fragment_ = has_fragment;
  url.special_ = special();
  return url;
}

std::optional<Url> parse(std::string_view raw_input, const Url* base) {
  // Offsets are 32-bit; nothing that long is a URL anyone means.
  if (raw_input.size() > (std::numeric_limits<std::uint32_t>::max() / 4)) return std::nullopt;
  std::string storage;
  // Either a view of `raw_input` or of `storage`, depending on whether preprocessing changed
  // anything.
  const std::string_view input = preprocess(raw_input, storage);
  // Signed, so that a rewind to -1 can restart from the first byte.
  const auto length = static_cast<std::ptrdiff_t>(input.size());

  UrlBuilder url;
  State state = State::kSchemeStart;
  // Shared by the scheme, authority, host, port, file-host and path states; each clears it when it
  // hands over.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < length) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining_from = [&](std::ptrdiff_t pointer) -> std::string_view {
    std::ptrdiff_t start = pointer + 1;
    if (start >= length) return {};
    return input.substr(static_cast<std::size_t>(start));
  };

  // Every state that decrements `pointer` has the same byte read again by the next state, and
  // `++pointer` makes -1 mean "start again from 0".
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = at(pointer);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // Rewinding lets the no-scheme state read this same byte.
          --pointer;
        }
        break;

      case State::kScheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.set_scheme(buffer);
          buffer.clear();
          std::string_view remaining = remaining_from(pointer);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.special() && base != nullptr && base->scheme() == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (!remaining.empty() && remaining.front() == '/') {
            state = State::kPathOrAuthority;
            ++pointer;
          } else {
            // For example, "mailto:a@b" gets the opaque path "a@b".
            url.opaque_path = true;
            url.clear_path();
            state = State::kOpaquePath;
          }
        } else {
          // Input such as "abc" or "foo/bar" has no ':' after the scheme letters, so parsing
          // restarts from byte 0 as input without a scheme.
          buffer.clear();
          state = State::kNoScheme;
          pointer = -1;
        }
        break;

      case State::kNoScheme:
        // Without a base, or against an opaque-path base, only input that starts with '#' can
        // succeed, such as "#x" against "mailto:a".
        if (base == nullptr || (base->has_opaque_path() && c != '#')) return std::nullopt;
        if (base->has_opaque_path() && c == '#') {
          url.set_scheme(base->scheme());
          url.copy_path_from(*base);
          url.copy_query_from(*base);
          url.has_fragment = true;
          state = State::kFragment;
        } else if (base->scheme() != "file") {
          state = State::kRelative;
          --pointer;
        } else {
          state = State::kFile;
          --pointer;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        // Two slashes mean an authority follows; anything else resolves against the base.
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kRelative;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kRelative:
        // The scheme state and the no-scheme state only come here with a base that is not
        // a file URL and has no opaque path.
        url.set_scheme(base->scheme());
        if (c == '/') {
          state = State::kRelativeSlash;
        } else if (url.special() && c == '\\') {
          state = State::kRelativeSlash;
        } else {
          url.copy_authority_from(*base);
          url.copy_path_from(*base);
          url.copy_query_from(*base);
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::kFragment;
          } else if (c != kEof) {
            url.has_query = false;
            url.query.clear();
            url.shorten_path();
            state = State::kPath;
            --pointer;
          }
        }
        break;

      // "//host" starts a new authority, while "/x" keeps the base's authority and gets a new
      // absolute path.
      case State::kRelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.copy_authority_from(*base);
          state = State::kPath;
          --pointer;
        }
        break;

      // Missing slashes are tolerated, so "http:example.com" with no base still reaches the
      // authority state.
      case State::kSpecialAuthoritySlashes:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' splits the username from the password; a later ':' is encoded
            // into the password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           detail::kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The buffer holds raw input bytes since the last '@', so this rewinds to the first of
          // them and the host state re-reads the host text from the input.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          std::size_t n = run_length(input, static_cast<std::size_t>(pointer),
                                     url.special() ? kSpecialAuthorityStops : kAuthorityStops);
          buffer.append(input.substr(static_cast<std::size_t>(pointer), n));
          // Leaves `pointer` on the run's last byte, so the loop's increment lands on the stop
          // byte.
          pointer += static_cast<std::ptrdiff_t>(n) - 1;
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host.clear();
          if (!detail::parse_host(buffer, !url.special(), url.host)) return std::nullopt;
          url.has_host = true;
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --pointer;
          if (url.special() && buffer.empty()) return std::nullopt;
          url.host.clear();
          if (!detail::parse_host(buffer, !url.special(), url.host)) return std::nullopt;
          url.has_host = true;
          buffer.clear();
          state = State::kPathStart;
        } else if (c == '[' || c == ']') {
          // While brackets are open, ':' belongs to the host, so "[::1]:80" splits only at the
          // last ':'.
          inside_brackets = c == '[';
          buffer.push_back(static_cast<char>(c));
        } else {
          // c itself (possibly a ':' inside brackets) and the run of ordinary bytes after it.
          buffer.push_back(static_cast<char>(c));
          // Starts after `c`, because `c` may itself be a host stop such as ':' inside brackets.
          std::size_t n =
              run_length(input, static_cast<std::size_t>(pointer) + 1, url.special() ? kSpecialHostStops : kHostStops);
          buffer.append(input.substr(static_cast<std::size_t>(pointer) + 1, n));
          pointer += static_cast<std::ptrdiff_t>(n);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::int32_t value = 0;
            for (char d : buffer) {
              // The check runs after each digit, so the value never exceeds 655359; "65536" fails.
              // Leading zeros are accepted: "0080" is 80, which set_port then drops on http.
              value = value * 10 + (d - '0');
              if (value > 65535) return std::nullopt;
            }
            url.set_port(value);
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.set_scheme("file");
        // A file URL always has a host, even an empty one.
        url.has_host = true;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme() == "file") {
          url.has_host = base->has_host();
          url.host.assign(base->hostname_view());
          url.copy_path_from(*base);
          url.copy_query_from(*base);
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::kFragment;
          } else if (c != kEof) {
            url.has_query = false;
            url.query.clear();
            if (!starts_with_windows_drive_letter(input.substr(static_cast<std::size_t>(pointer)))) {
              url.shorten_path();
            } else {
              url.clear_path();
            }
            state = State::kPath;
            --pointer;
          }
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme() == "file") {
            url.has_host = base->has_host();
            url.host.assign(base->hostname_view());
            // Empty at the end, so no drive-letter check reads past the input.
            std::string_view rest = c == kEof ? std::string_view() : input.substr(static_cast<std::size_t>(pointer));
            if (!starts_with_windows_drive_letter(rest)) {
              UrlBuilder base_path;
              base_path.copy_path_from(*base);
              std::string_view first = base_path.first_segment();
              if (!base->has_opaque_path() && base_path.segments > 0 && is_normalized_windows_drive_letter(first)) {
                url.append_segment(first);
              }
            }
          }
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.has_host = true;
            url.host.clear();
            state = State::kPathStart;
          } else {
            std::string host;
            if (!detail::parse_host(buffer, false, host)) return std::nullopt;
            // "localhost" becomes the empty host.
            if (host == "localhost") host.clear();
            url.has_host = true;
            url.host = std::move(host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        // A special URL consumes one leading '/' or '\\' here, and the path state handles the
        // rest. A non-special URL at the end keeps an empty path.
        if (url.special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.has_query = true;
          state = State::kQuery;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (url.special() && c == '\\');
          if (is_double_dot_segment(buffer)) {
            url.shorten_path();
            // A trailing ".." leaves an empty final segment: "/a/b/.." becomes "/a/". A trailing
            // "." does the same, so "/a/." also becomes "/a/".
            if (!slash) url.append_segment("");
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url.append_segment("");
          } else {
            if (url.scheme == "file" && url.segments == 0 && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.append_segment(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::kFragment;
          }
        } else {
          // Everything up to the segment's end goes to the buffer at once.
          std::size_t n =
              run_length(input, static_cast<std::size_t>(pointer), url.special() ? kSpecialPathStops : kPathStops);
          // The run is encoded into the buffer as it is copied, so the dot-segment checks see
          // encoded text.
          append_encoded(buffer, input.substr(static_cast<std::size_t>(pointer), n), detail::kPathSet);
          pointer += static_cast<std::ptrdiff_t>(n) - 1;
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.has_query = true;
          url.query.clear();
          state = State::kQuery;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::kFragment;
        } else if (c == ' ') {
          int next = at(pointer + 1);
          if (next == '?' || next == '#') {
            // For example "mailto:a ?x" gets the path "a%20", while a space followed by anything
            // else stays a literal space.
            url.path += "%20";
          } else {
            url.path.push_back(' ');
          }
        } else if (c != kEof) {
          // The C0 set covers every byte above 0x7E, so non-ASCII bytes are encoded one at a time.
          append_encoded(url.path, static_cast<unsigned char>(c), detail::kC0ControlSet);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.has_fragment = true;
          state = State::kFragment;
        } else if (c != kEof) {
          std::size_t n = run_length(input, static_cast<std::size_t>(pointer), kQueryStops);
          append_encoded(url.query, input.substr(static_cast<std::size_t>(pointer), n),
                         url.special() ? detail::kSpecialQuerySet : detail::kQuerySet);
          pointer += static_cast<std::ptrdiff_t>(n) - 1;
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          append_encoded(url.fragment, input.substr(static_cast<std::size_t>(pointer)), detail::kFragmentSet);
          // The fragment takes the rest of the input at once; the next step reads kEof and ends
          // the loop.
          pointer = length - 1;
        }
        break;
    }
    // Stops after the step at the end unless that step rewound `pointer`.
    if (pointer >= length) break;
  }
  return url.finish();
}

// Includes the trailing ':'.
std::string Url::protocol() const { return buffer_.substr(0, scheme_end_ + 1); }

std::string Url::username() const { return buffer_.substr(username_begin_, username_end_ - username_begin_); }

std::string Url::password() const {
  // This covers both no credentials (host_begin_ equals username_end_) and a username alone
  // (host_begin_ is just past the '@'). In either case the password is empty.
  if (host_begin_ <= username_end_ + 1) return {};
  return buffer_.substr(username_end_ + 1, host_begin_ - 1 - (username_end_ + 1));
}

std::string_view Url::hostname_view() const {
  return std::string_view(buffer_).substr(host_begin_, host_end_ - host_begin_);
}

std::string Url::hostname() const { return std::string(hostname_view()); }

// Includes ":port" when a port is stored.
std::string Url::host() const { return buffer_.substr(host_begin_, authority_end_ - host_begin_); }

// Empty both when there is no port and when the port was the scheme's default.
std::string Url::port() const { return port_ < 0 ? std::string() : std::to_string(port_); }

std::string_view Url::pathname_view() const {
  return std::string_view(buffer_).substr(pathname_begin_, query_begin_ - pathname_begin_);
}

std::string Url::pathname() const { return std::string(pathname_view()); }

// Without the '?'. No value means no query, while an empty view means a bare "?".
std::optional<std::string_view> Url::query_view() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(buffer_).substr(query_begin_ + 1, fragment_begin_ - query_begin_ - 1);
}

std::optional<std::string_view> Url::fragment_view() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(buffer_).substr(fragment_begin_ + 1);
}

// A bare "?" gives "", the same as no query at all.
std::string Url::search() const {
  if (!has_query_ || fragment_begin_ - query_begin_ <= 1) return {};
  return buffer_.substr(query_begin_, fragment_begin_ - query_begin_);
}

// A bare "#" gives "", the same as no fragment at all.
std::string Url::hash() const {
  if (!has_fragment_ || buffer_.size() - fragment_begin_ <= 1) return {};
  return buffer_.substr(fragment_begin_);
}

std::string Url::origin() const {
  std::string_view s = scheme();
  if (s == "blob") {
    // A blob URL takes its origin from the URL in its path, and only when that URL is http or
    // https.
    auto inner = parse(pathname_view());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string out;
    // authority_end_ is the length of scheme, "://" and authority together, so the reserve is
    // never too small.
    out.reserve(authority_end_);
    out.append(s);
    out += "://";
    // Host with ":port", but without the credentials.
    out.append(buffer_, host_begin_, authority_end_ - host_begin_);
    return out;
  }
  // Every other scheme, file included, serialises its origin as "null".
  return "null";
}

}  // namespace murvane_desktop::url
