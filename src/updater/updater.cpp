/*
 * Reads the updater settings JSON into an Updater and then drives the update through three calls
 * that run in order. check_update asks the endpoints for a manifest and, when that manifest offers
 * a newer version with a matching platform entry, returns an Update holding a copy of the Updater.
 * download_update_package streams that entry's package into memory within a size limit and returns
 * the bytes only after their minisign signature verifies. install_update_package passes the
 * verified bytes to prepare_installer and the launch seam, then ends the process. Endpoints are
 * checked for https when the settings are read, and the download address is checked before an
 * update is offered.
 */
#include "updater/updater.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/process_end.h"
#include "updater/http.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "url/url.h"

namespace murvane_desktop::updater {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

static_assert(settings::transfer_stall_seconds > 0, "MURVANE_TRANSFER_STALL_SECONDS must be at least 1");
static_assert(settings::max_manifest_bytes > 0, "MURVANE_MAX_MANIFEST_BYTES must be at least 1");

// The scheme of a URL text as the URL Standard reads it, lower-cased: blanks and C0 controls
// around the text are trimmed and tabs and line breaks inside are dropped, then the letters,
// digits, "+", "-" and "." before the first ":". An endpoint that only parses once its
// placeholders are filled in has its scheme read the same way.
std::string scheme_of(std::string_view text) {
  // Any byte up to 0x20 counts as a blank or control for the trimming below.
  if (auto parsed = url::parse(text)) return std::string(parsed->scheme());
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string url;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  const std::size_t colon = url.find(':');
  // No colon, or a colon in the first position, means no scheme. An empty result never equals
  // "https", so read_updater_settings rejects such an endpoint.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter. Later ones may also be digits, "+", "-" or ".". Any
    // other character gives no scheme; an inner space, as in "ht tp:", is not dropped and so
    // fails.
    if (!letter && (i == 0 || !other)) return {};
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme += c;
  }
  return scheme;
}

Result<std::vector<std::string>> text_array(const json& value, std::string_view field) {
  // A non-array value, or any non-string item, fails the whole list. An empty array gives an empty
  // list.
  if (!value.is_array()) return fail("invalid type for `" + std::string(field) + "`: expected a sequence of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail("invalid type in `" + std::string(field) + "`: expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string status_text(long status) {
  const std::string_view reason = reason_phrase(status);
  // When reason_phrase returns an empty phrase for the code, a fixed placeholder text is used.
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// Makes room for `needed` bytes of a package (at most `limit`) the way the buffer keeps its
// peak low: a move copies what is there into a new block while the old one still exists, so the
// block doubles only while what it holds is small beside the limit, and then takes the limit
// at once. The buffer never holds room for more than the limit, and no move copies more than
// half of it. (Room that is never written costs address space, not memory.)
void reserve_package(std::vector<std::uint8_t>& buffer, std::uint64_t needed, std::uint64_t limit) {
  if (needed <= buffer.capacity()) return;
  // Example with a limit of 100 and an empty buffer: needing 10 reserves 10, needing 11 reserves
  // 20, needing 21 reserves 40, and needing 41 would double to 82, which is over 50, so it
  // reserves 100.
  std::uint64_t room = std::max<std::uint64_t>(needed, std::uint64_t{buffer.capacity()} * 2);
  if (room > limit / 2) room = std::max(needed, limit);
  buffer.reserve(static_cast<std::size_t>(room));
}

}  // namespace

std::string_view build_target() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

Result<UpdaterSettings> read_updater_settings(const json& value) {
  try {
    if (!value.is_object()) return fail("invalid type for the updater settings: expected a map");
    UpdaterSettings s;
    // A missing or null endpoints field leaves the list empty. That is accepted here, but
    // build_updater then refuses it.
    if (auto it = value.find("endpoints"); it != value.end() && !it->is_null()) {
      auto endpoints = text_array(*it, "endpoints");
      if (!endpoints) return std::unexpected(endpoints.error());
      for (const auto& endpoint : *endpoints) {
        // A single endpoint without https rejects the whole settings object.
        if (scheme_of(endpoint) != "https") return fail(std::string(kInsecureEndpoint));
      }
      s.endpoints = std::move(*endpoints);
    }
    auto pubkey = value.find("pubkey");
    // pubkey is the only required field, and its content is not checked until a download is
    // verified.
    if (pubkey == value.end()) return fail("missing field `pubkey`");
    if (!pubkey->is_string()) return fail("invalid type for `pubkey`: expected a string");
    s.pubkey = pubkey->get<std::string>();
    if (auto windows = value.find("windows"); windows != value.end() && !windows->is_null()) {
      if (!windows->is_object()) return fail("invalid type for `windows`: expected a map");
      if (auto mode = windows->find("installMode"); mode != windows->end() && !mode->is_null()) {
        // A non-string installMode is dumped as JSON text so that the error can name it; the
        // number 3, for example, gives "unknown variant `3`".
        const std::string text = mode->is_string() ? mode->get<std::string>() : mode->dump();
        if (text == "basicUi") {
          s.install_mode = InstallMode::BasicUi;
        } else if (text == "quiet") {
          s.install_mode = InstallMode::Quiet;
        } else if (text == "passive") {
          s.install_mode = InstallMode::Passive;
        } else {
          return fail("unknown variant `" + text + "` for `installMode`, expected one of `basicUi`, `quiet`, `passive`");
        }
      }
      if (auto args = windows->find("installerArgs"); args != windows->end() && !args->is_null()) {
        auto list = text_array(*args, "installerArgs");
        if (!list) return std::unexpected(list.error());
        s.installer_args = std::move(*list);
      }
    }
    return s;
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

Result<Updater> build_updater(const UpdaterSettings& settings, const SemVer& current_version, std::string app_name,
                              UpdaterOptions options) {
  if (settings.endpoints.empty()) return fail(std::string(kNoEndpoints));
  Updater u;
  std::error_code ec;
#if defined(__linux__)
  // The executable path comes from /proc/self/exe. On other platforms ec is set, so building fails
  // with that error's message.
  u.executable_path = fs::read_symlink("/proc/self/exe", ec);
#else
  ec = std::make_error_code(std::errc::function_not_supported);
#endif
  if (ec) return fail(ec.message());
  u.extract_path = u.executable_path.parent_path();
  // extract_path is the executable's folder; a path that has no parent folder fails.
  if (u.extract_path.empty()) return fail(std::string(kNoExtractPath));
  u.settings = settings;
  u.current_version = current_version;
  u.app_name = std::move(app_name);
  u.options = std::move(options);
  return u;
}

Result<Updater> build_updater(const json& settings, const SemVer& current_version, std::string app_name,
                              UpdaterOptions options) {
  auto read = read_updater_settings(settings);
  if (!read) return std::unexpected(read.error());
  return build_updater(*read, current_version, std::move(app_name), std::move(options));
}

std::string percent_encode_version(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Each byte is handled on its own, so a multi-byte UTF-8 character becomes one %XX per byte,
    // and "1.0.0+b" becomes "1.0.0%2Bb".
    if (c <= 0x1F || c == 0x7F || c == '+' || c > 0x7F) {
      out += '%';
      // High nibble, then low nibble: 0x2B gives "2B".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string endpoint_url(const Updater& u, std::string_view endpoint) {
  const std::string version = percent_encode_version(u.current_version.to_string());
  const auto name = installer_name(u.options.bundle);
  // A bundle with no installer name is filled in as "unknown".
  const std::string bundle = name ? std::string(*name) : std::string("unknown");
  std::string url(endpoint);
  // Both spellings of each placeholder are replaced, because an endpoint may carry the braces
  // percent-encoded. Only the version is percent-encoded; target, arch and bundle are inserted as
  // they are.
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", u.options.target);
  replace_all(url, "%7B%7Barch%7D%7D", u.options.arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", u.options.target);
  replace_all(url, "{{arch}}", u.options.arch);
  replace_all(url, "{{bundle_type}}", bundle);
  return url;
}

std::vector<std::string> platform_keys(const Updater& u) {
  std::vector<std::string> keys;
  const std::string base = u.options.target + "-" + u.options.arch;
  // The bundle-specific key is present only when the bundle has an installer name. Without a name,
  // a Linux x86_64 build tries just "linux-x86_64".
  if (auto name = installer_name(u.options.bundle)) keys.push_back(base + "-" + std::string(*name));
  keys.push_back(base);
  return keys;
}

Result<std::optional<Update>> check_update(const Updater& u) {
  const std::vector<std::string> headers = {"Accept: application/json"};
  // Holds the latest failure after which the loop moved on to the next endpoint; it is returned
  // only when no later endpoint yields a manifest.
  std::optional<Error> remembered;
  std::optional<UpdateManifest> manifest;

  const std::uint64_t limit = u.options.max_manifest_bytes;
  const auto too_long = [limit] {
    return Error{"the update manifest is larger than the limit of " + std::to_string(limit) + " bytes"};
  };
  for (const auto& endpoint : u.settings.endpoints) {
    auto url = parse_address(endpoint_url(u, endpoint));
    // A filled-in URL that parse_address rejects ends the whole check instead of moving on to the
    // next endpoint.
    if (!url) return std::unexpected(url.error());

    std::string body;
    std::optional<Error> stop_reason;
    const HttpOutcome got = http_get(
        HttpGet{*url, headers, u.options.extra_ca_file, u.options.stall_limit},
        [&](const HttpHead& head, std::span<const std::uint8_t> piece) {
          // Only a 2xx other than 204 has a body worth reading.
          if (head.status < 200 || head.status > 299 || head.status == 204) return false;
          if (std::uint64_t{body.size()} + piece.size() > limit) {
            stop_reason = too_long();
            return false;
          }
          body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return true;
        },
        [&](const HttpHead& head) {
          // An announced body over the limit is refused before any of it is read.
          if (head.status < 200 || head.status > 299 || head.status == 204) return true;
          if (head.content_length && *head.content_length > limit) {
            stop_reason = too_long();
            return false;
          }
          return true;
        });
    if (!got.responded) {
      // A request that got no response moves on to the next endpoint and keeps its error.
      remembered = got.error.value_or(Error{"error sending request for url (" + *url + ")"});
      continue;
    }
    const long status = got.head.status;
    // A non-2xx status skips the endpoint without recording anything. If every endpoint answers
    // that way, the check ends with kNoValidRelease, or with an error remembered from an earlier
    // endpoint.
    if (status < 200 || status > 299) continue;
    // 204 means there is no update, and it ends the check at once without asking later endpoints.
    if (status == 204) return std::optional<Update>{};
    // A body over the limit, or a transfer error after the head, ends the check rather than trying
    // the next endpoint.
    if (stop_reason) return std::unexpected(*stop_reason);
    if (got.error) return std::unexpected(*got.error);

    auto read = read_update_manifest(body);
    if (!read) {
      // A body that is not JSON ends the check. A JSON manifest that fails validation is
      // remembered, and the next endpoint is tried.
      if (read.error().kind == ManifestError::Kind::NotJson) {
        return fail("error decoding response body: " + read.error().message);
      }
      remembered = Error{read.error().message};
      continue;
    }
    // A valid manifest discards the errors from earlier endpoints.
    remembered.reset();
    manifest = std::move(*read);
    break;
  }
  if (remembered) return std::unexpected(*remembered);
  if (!manifest) return fail(std::string(kNoValidRelease));

  // The platform lookup below runs even when the version is not newer, so a manifest with no
  // matching platform fails in that case too.
  const bool newer = manifest->version > u.current_version;

  const std::vector<std::string> keys = platform_keys(u);
  std::optional<PlatformEntry> entry;
  std::string used_key;
  for (const auto& key : keys) {
    // The first key that has an entry wins, so a bundle-specific entry is preferred over the plain
    // target-arch one.
    if ((entry = find_platform(*manifest, key))) {
      used_key = key;
      break;
    }
  }
  if (!entry) {
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) list += ", ";
      list += "\"" + keys[i] + "\"";
    }
    list += "]";
    return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
  }
  if (!newer) return std::optional<Update>{};
  // The download goes over https only; an update that could not be fetched is never offered.
  if (const auto address = url::parse(entry->url); !address || address->scheme() != "https") {
    return std::unexpected(insecure_address_error(entry->url));
  }

  Update update;
  update.version = manifest->version.to_string();
  update.current_version = u.current_version.to_string();
  update.notes = manifest->notes;
  update.pub_date = manifest->pub_date;
  update.platform_key = used_key;
  update.download_url = entry->url;
  update.signature = entry->signature;
  update.raw_json = std::move(manifest->raw);
  // The Update holds its own copy of the Updater, so the download and the installation need
  // nothing else.
  update.updater = u;
  return std::optional<Update>(std::move(update));
}

Result<std::vector<std::uint8_t>> download_update_package(const Update& update, const DownloadProgress& on_piece,
                                                          const std::function<void()>& on_finish) {
  const Updater& u = update.updater;
  const std::uint64_t limit = u.options.max_package_bytes;
  std::vector<std::uint8_t> buffer;
  std::optional<Error> stop_reason;
  // Marks the first piece, which is when the buffer is first sized from Content-Length.
  bool started = false;

  const HttpOutcome got = http_get(
      HttpGet{update.download_url, {"Accept: application/octet-stream"}, u.options.extra_ca_file,
              u.options.stall_limit},
      [&](const HttpHead& head, std::span<const std::uint8_t> piece) {
        // A body with a non-2xx status is refused; that status is reported after http_get returns.
        if (head.status < 200 || head.status > 299) return false;
        if (!started) {
          started = true;
          // The announced size is at most the limit here, because the head callback has already
          // refused a larger Content-Length.
          if (head.content_length) reserve_package(buffer, *head.content_length, limit);
        }
        const std::uint64_t after = std::uint64_t{buffer.size()} + piece.size();
        if (after > limit) {
          stop_reason = Error{"the update package is larger than the limit of " + std::to_string(limit) + " bytes"};
          return false;
        }
        // More than the Content-Length announced is taken all the same: the signature decides.
        if (after > buffer.capacity()) reserve_package(buffer, after, limit);
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        // Progress is reported only for pieces that were kept, so a refused piece is never
        // counted.
        if (on_piece) on_piece(piece.size(), head.content_length);
        return true;
      },
      [&](const HttpHead& head) {
        // An announced package over the limit is refused before any of it is read.
        if (head.status < 200 || head.status > 299) return true;
        if (head.content_length && *head.content_length > limit) {
          stop_reason = Error{"the update package of " + std::to_string(*head.content_length) +
                              " bytes is larger than the limit of " + std::to_string(limit) + " bytes"};
          return false;
        }
        return true;
      });

  // With no response at all, the transport error is returned, or a fixed error when none was
  // reported.
  if (!got.responded) return std::unexpected(got.error.value_or(Error{"the download got no response"}));
  const long status = got.head.status;
  // Unlike check_update, which moves on, a non-2xx status fails the download. It is checked before
  // the limit and transport errors, so a failing status is what gets reported.
  if (status < 200 || status > 299) {
    return fail("`Download request failed with status: " + status_text(status) + "`");
  }
  if (stop_reason) return std::unexpected(*stop_reason);
  if (got.error) return std::unexpected(*got.error);
  // on_finish runs once all the bytes have arrived, before the signature check and whatever its
  // outcome.
  if (on_finish) on_finish();

  // Any failure to decode the key or the signature, or to verify, discards the buffer.
  if (auto ok = verify_minisign(buffer, update.signature, u.settings.pubkey); !ok) return std::unexpected(ok.error());
  return buffer;
}

Status install_update_package(const Update& update, std::span<const std::uint8_t> package) {
  const Updater& u = update.updater;
  // Checked first, so nothing is written to disk when there is no launcher.
  if (!u.options.launch) return fail("no installer can be started on this platform");
  InstallRequest request;
  request.app_name = u.app_name;
  request.version = update.version;
  request.mode = u.settings.install_mode;
  request.restart = update.restart_after_install;
  request.process_args = u.options.process_args;
  request.installer_args = u.settings.installer_args;
  // The package size limit also caps how much extracting an archive may write.
  request.max_extracted_bytes = u.options.max_package_bytes;
  request.max_entries = u.options.max_archive_entries;
  if (u.options.temp_dir.empty()) {
    std::error_code ec;
    request.temp_root = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
  } else {
    request.temp_root = u.options.temp_dir;
  }
  // The installer is prepared on disk before any clean-up runs, so a failure here leaves the
  // application untouched.
  auto launch = prepare_installer(package, request);
  if (!launch) return std::unexpected(launch.error());

  try {
    // An exception from the clean-up or the launch becomes an error. A launch that fails returns
    // its status after the clean-up has already run.
    if (u.options.pre_exit_cleanup) u.options.pre_exit_cleanup();
    if (auto started = u.options.launch(*launch); !started) return started;
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  // With an exit_process seam, success is returned if the seam returns; without one, end_process
  // ends the process with code 0.
  if (u.options.exit_process) {
    u.options.exit_process(0);
    return {};
  }
  end_process(0);
}

}  // namespace murvane_desktop::updater
