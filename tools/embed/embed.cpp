// murvane_embed: turns the files of the shell/ folder into the program's asset table.
//
//   murvane_embed OUTPUT.cpp SERVED_DIR ROOT_DIR FILE...
//
// For each FILE (a path under ROOT_DIR) it stores the bytes as they will be served,
// Brotli-compressed, under the key "/" + its path below ROOT_DIR. In an HTML file it first
// writes the service origin in place of the fallback-address token, then computes the hash
// source ('sha256-' + Base64 of SHA-256) of every inline script exactly as served. A copy of
// each file as served (before nonces) goes to SERVED_DIR, so the page can be opened in an
// ordinary browser while it is worked on. Output files are replaced whole or not at all.
#include <brotli/encode.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <murvane/settings.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "assets/embedded_assets.h"

namespace fs = std::filesystem;
using murvane_desktop::script_nonce_placeholder;
using murvane_desktop::style_nonce_placeholder;

namespace {

constexpr std::string_view fallback_token = "@MURVANE_FALLBACK_URL@";

struct Input {
  std::string key;
  fs::path relative;
  std::string served;
  std::vector<std::string> script_hashes;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "murvane_embed: " << message << '\n';
  std::exit(1);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Writes a sibling temporary file and renames it over `path`.
void write_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) die("cannot write " + temporary.string());
  }
  fs::rename(temporary, path, ec);
  if (ec) die("cannot replace " + path.string() + ": " + ec.message());
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether the attributes of a start tag name a src attribute.
bool has_src_attribute(std::string_view attributes) {
  std::size_t at = 0;
  while ((at = find_ignoring_case(attributes, "src", at)) != std::string_view::npos) {
    bool starts_word = at == 0 || is_blank(attributes[at - 1]);
    std::size_t after = at + 3;
    while (after < attributes.size() && is_blank(attributes[after])) ++after;
    if (starts_word && (after == attributes.size() || attributes[after] == '=' || attributes[after] == '/' ||
                        attributes[after] == '>')) {
      return true;
    }
    at += 3;
  }
  return false;
}

// The text of every inline script of a page: everything between the start tag's ">" and
// the end tag.
std::vector<std::string_view> inline_scripts(std::string_view page, const std::string& key) {
  std::vector<std::string_view> scripts;
  std::size_t at = 0;
  while ((at = find_ignoring_case(page, "<script", at)) != std::string_view::npos) {
    std::size_t name_end = at + 7;
    if (name_end < page.size() && !is_blank(page[name_end]) && page[name_end] != '>') {
      at = name_end;
      continue;
    }
    std::size_t tag_end = page.find('>', name_end);
    if (tag_end == std::string_view::npos) die(key + ": unterminated script tag");
    std::size_t close = find_ignoring_case(page, "</script", tag_end + 1);
    if (close == std::string_view::npos) die(key + ": script element without end tag");
    if (!has_src_attribute(page.substr(name_end, tag_end - name_end))) {
      scripts.push_back(page.substr(tag_end + 1, close - tag_end - 1));
    }
    at = close + 8;
  }
  return scripts;
}

std::string hash_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// The text as a double-quoted script string literal's content; "<" is escaped so that the
// text can never close the script element.
std::string script_string_content(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '<' || u < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view token, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(token, at)) != std::string::npos) {
    text.replace(at, token.size(), value);
    at += value.size();
  }
}

bool is_html(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = lower(c);
  return extension == ".html" || extension == ".htm";
}

std::string brotli(std::string_view data, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", u);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<Input>& inputs) {
  std::ostringstream out;
  out << "// Generated by murvane_embed from the shell/ folder; do not edit.\n"
         "#include \"assets/embedded_assets.h\"\n\n"
         "namespace murvane_desktop {\nnamespace {\n\n";
  bool any_hashes = false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    std::string compressed = brotli(input.served, is_html(input.relative));
    out << "// " << input.key << ": " << input.served.size() << " bytes, " << compressed.size()
        << " compressed.\nconstexpr unsigned char asset_" << i << "[] = {";
    for (std::size_t b = 0; b < compressed.size(); ++b) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "0x%02x,", static_cast<unsigned char>(compressed[b]));
      out << (b % 16 == 0 ? "\n    " : " ") << buffer;
    }
    out << "\n};\n\n";
    if (!input.script_hashes.empty()) {
      any_hashes = true;
      out << "constexpr CspHashSource hashes_" << i << "[] = {\n";
      for (const std::string& hash : input.script_hashes) {
        out << "    {CspSourceKind::Script, " << cpp_string(hash) << "},\n";
      }
      out << "};\n\n";
    }
  }
  out << "constexpr EmbeddedAsset assets[] = {\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    out << "    {" << cpp_string(inputs[i].key) << ", asset_" << i << ", " << inputs[i].served.size() << "},\n";
  }
  out << "};\n\n";
  if (any_hashes) {
    out << "constexpr CspPageHashes page_hashes[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (!inputs[i].script_hashes.empty()) out << "    {" << cpp_string(inputs[i].key) << ", hashes_" << i << "},\n";
    }
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
         "EmbeddedAssets embedded_assets() {\n"
         "  return EmbeddedAssets{assets, CspHashes{"
      << (any_hashes ? "page_hashes" : "{}") << ", {}}};\n}\n\n}  // namespace murvane_desktop\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) die("usage: murvane_embed OUTPUT.cpp SERVED_DIR ROOT_DIR FILE...");
  if (sodium_init() < 0) die("libsodium cannot start");
  const fs::path output = argv[1];
  const fs::path served_dir = argv[2];
  const fs::path root = fs::absolute(argv[3]).lexically_normal();

  const std::string fallback = "https://" + std::string(murvane_desktop::settings::service_host);

  std::vector<Input> inputs;
  for (int a = 4; a < argc; ++a) {
    const fs::path file = fs::absolute(argv[a]).lexically_normal();
    const fs::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") die(file.string() + " is not under " + root.string());
    Input input;
    input.relative = relative;
    input.key = "/" + relative.generic_string();
    std::optional<std::string> bytes = read_file(file);
    if (!bytes) die("cannot read " + file.string());
    input.served = std::move(*bytes);
    if (is_html(relative)) {
      replace_all(input.served, fallback_token, script_string_content(fallback));
      for (std::string_view script : inline_scripts(input.served, input.key)) {
        // The asset server fills nonces in after the hash was taken: a script holding a
        // placeholder would never match its own hash.
        if (script.find(style_nonce_placeholder) != std::string_view::npos ||
            script.find(script_nonce_placeholder) != std::string_view::npos) {
          die(input.key + ": an inline script holds a nonce placeholder");
        }
        input.script_hashes.push_back(hash_source(script));
      }
    }
    inputs.push_back(std::move(input));
  }

  write_file(output, generate(inputs));
  for (const Input& input : inputs) write_file(served_dir / input.relative, input.served);
  return 0;
}
