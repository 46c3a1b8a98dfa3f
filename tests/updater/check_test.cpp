// The update check and the package download against a local HTTPS server.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "updater/http.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace murvane_desktop::updater {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using murvane_test::bytes_of;
using namespace std::chrono_literals;

// The shortened stall limit of these tests.
constexpr auto kStall = 2s;

// True when part occurs anywhere in text; an empty part always matches.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// On Linux ru_maxrss is the process's peak resident size in KiB. It never falls, so the difference
// of two readings shows only growth above the earlier peak.
long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The temporary folder and HTTPS server are static and made once per suite, so every test shares
// them. That is why each test gives its routes ids of their own.
class UpdaterCheck : public ::testing::Test {
 protected:
  static inline std::unique_ptr<murvane_test::TempDir> dir_;
  static inline std::unique_ptr<murvane_test::HttpsServer> server_;

  // The folder is made first because the server is given its path; teardown destroys them in the
  // opposite order.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<murvane_test::TempDir>();
    server_ = std::make_unique<murvane_test::HttpsServer>(dir_->path());
  }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }

  murvane_test::HttpsServer& server() { return *server_; }
  fs::path scratch() { return dir_->path(); }

  // Serves `body` with status 200 at route `id` and gives its address.
  std::string serve(const std::string& id, const json& body, int status = 200) {
    // The route is a JSON description for the server. A string body is served as it stands, and
    // any other JSON is serialised, so serve("missing", "not here", 404) answers with plain text.
    server().route(id, json{{"status", status}, {"body", body.is_string() ? body.get<std::string>() : body.dump()}}.dump());
    return server().url(id);
  }

  // Trusts the test server's certificate authority through extra_ca_file and pins target windows,
  // arch x86_64 and the Nsis bundle, whatever the host. The keys tried are then
  // windows-x86_64-nsis and then windows-x86_64.
  Updater updater_for(std::vector<std::string> endpoints, const std::string& current = "0.2.0",
                      const std::string& pubkey = "unused") {
    UpdaterOptions options;
    options.extra_ca_file = server().ca_file().string();
    options.target = "windows";
    options.arch = "x86_64";
    options.bundle = BundleType::Nsis;
    auto updater = build_updater(json{{"endpoints", endpoints}, {"pubkey", pubkey}}, *SemVer::parse(current), "Murvane",
                                 std::move(options));
    EXPECT_TRUE(updater) << updater.error().message;
    return *updater;
  }

  // A manifest in the platform-map form with fixed notes and date. Tests below compare these exact
  // values.
  static json manifest(const std::string& version, const json& platforms) {
    return json{{"version", version}, {"notes", "Release notes"}, {"pub_date", "2024-05-01T12:00:00Z"},
                {"platforms", platforms}};
  }
  // A single windows-x86_64 entry; its address is never fetched by a check, and its signature is
  // only placeholder text.
  static json windows_entry(const std::string& url = "https://127.0.0.1/pkg.exe") {
    return json{{"windows-x86_64", {{"url", url}, {"signature", "c2ln"}}}};
  }
};

TEST_F(UpdaterCheck, OffersANewerVersionWithoutItsLeadingVs) {
  // Several leading v's are stripped from the offered version, while raw_json keeps the text as
  // served.
  const auto url = serve("newer", manifest("vvv0.3.0", windows_entry("https://127.0.0.1/p.exe")));
  auto result = check_update(updater_for({url}));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  const Update& update = **result;
  EXPECT_EQ(update.version, "0.3.0");
  EXPECT_EQ(update.current_version, "0.2.0");
  EXPECT_EQ(update.notes, "Release notes");
  EXPECT_EQ(update.pub_date, "2024-05-01T12:00:00Z");
  EXPECT_EQ(update.platform_key, "windows-x86_64");
  EXPECT_EQ(update.download_url, "https://127.0.0.1/p.exe");
  EXPECT_EQ(update.signature, "c2ln");
  EXPECT_EQ(update.raw_json["version"], "vvv0.3.0");
  EXPECT_FALSE(update.restart_after_install);

  // The check makes exactly one request to the manifest route, and the server logs its headers as
  // JSON.
  const auto requests = server().requests("newer");
  ASSERT_EQ(requests.size(), 1u);
  const auto request = json::parse(requests[0]);
  EXPECT_EQ(request["headers"]["accept"], "application/json");
  EXPECT_TRUE(request["headers"]["user-agent"].get<std::string>().starts_with("murvane-updater/"));
}

TEST_F(UpdaterCheck, EqualAndLowerVersionsAreNoUpdate) {
  int n = 0;
  // Each of these is equal to or lower than the current 0.2.0. This includes v0.2.0, and
  // 0.2.0-rc.1, a pre-release of the same version. The check succeeds with an empty optional.
  for (const char* version : {"0.2.0", "v0.2.0", "0.1.9", "0.2.0-rc.1", "0.0.1"}) {
    // Route ids same0 to same4, since the shared server keeps every route of the suite.
    const auto url = serve("same" + std::to_string(n++), manifest(version, windows_entry()));
    auto result = check_update(updater_for({url}));
    ASSERT_TRUE(result) << version << ": " << result.error().message;
    EXPECT_FALSE(*result) << version;
  }
}

TEST_F(UpdaterCheck, PrefersTheKeyWithTheInstallerName) {
  // Both keys are present; the check takes the installer-specific key because it comes first in
  // the list of keys tried.
  const auto url = serve("nsis", manifest("0.3.0", {{"windows-x86_64", {{"url", "https://h/zip"}, {"signature", "a"}}},
                                                    {"windows-x86_64-nsis", {{"url", "https://h/exe"}, {"signature", "b"}}}}));
  auto result = check_update(updater_for({url}));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->platform_key, "windows-x86_64-nsis");
  EXPECT_EQ((*result)->download_url, "https://h/exe");
}

// A missing entry for this platform is an error even when the version would not be offered at all.
TEST_F(UpdaterCheck, NoPlatformEntryFailsEvenWhenNothingIsNewer) {
  for (const char* version : {"0.3.0", "0.2.0", "0.1.0"}) {
    // version[2] is the middle digit, giving the ids noplat3, noplat2 and noplat1.
    const auto url = serve(std::string("noplat") + version[2],
                           manifest(version, {{"linux-x86_64", {{"url", "https://h/a"}, {"signature", "s"}}}}));
    auto result = check_update(updater_for({url}));
    ASSERT_FALSE(result) << version;
    // The message lists the keys in the order they were tried.
    EXPECT_EQ(result.error().message,
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
              "response `platforms` object");
  }
}

TEST_F(UpdaterCheck, TheFlatFormServesThisPlatform) {
  // The flat form has url and signature at the top level with no platforms object. It serves any
  // platform, and the reported key is the first one tried.
  const auto url = serve("flat", json{{"version", "0.3.0"}, {"url", "https://h/flat.exe"}, {"signature", "c2ln"}});
  auto result = check_update(updater_for({url}));
  ASSERT_TRUE(result && *result) << (result ? "" : result.error().message);
  EXPECT_EQ((*result)->download_url, "https://h/flat.exe");
  EXPECT_EQ((*result)->platform_key, "windows-x86_64-nsis");
}

TEST_F(UpdaterCheck, Status204IsNoUpdate) {
  // A 204 ends the check with no update at once, so the later endpoint with 9.0.0 is never asked.
  server().route("nocontent", R"({"status": 204})");
  const auto later = serve("after204", manifest("9.0.0", windows_entry()));
  auto result = check_update(updater_for({server().url("nocontent"), later}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(*result);
  EXPECT_TRUE(server().requests("after204").empty());
}

TEST_F(UpdaterCheck, NotFoundFromTheOnlyEndpoint) {
  // A 404 from the only endpoint gives kNoValidRelease rather than text naming the status.
  const auto url = serve("missing", "not here", 404);
  auto result = check_update(updater_for({url}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kNoValidRelease);
}

TEST_F(UpdaterCheck, TriesTheNextEndpointAfterAFailingOne) {
  const auto good = serve("second", manifest("0.3.0", windows_entry()));
  // closed_port gives a port where nothing listens, so connecting is refused.
  const std::string refused = "https://127.0.0.1:" + std::to_string(murvane_test::closed_port()) + "/latest.json";
  // Each of these failures lets the check move on: a refused connection, a 500, a manifest without
  // version, and a JSON object with a duplicate key.
  const std::string failing[] = {
      refused,
      serve("first500", "oops", 500),
      serve("firstshape", json{{"notes", "no version"}}),
      serve("firstdup", R"({"version": "0.3.0", "version": "0.4.0", "url": "https://h/p", "signature": "s"})"),
  };
  for (const auto& first : failing) {
    auto result = check_update(updater_for({first, good}));
    ASSERT_TRUE(result) << first << ": " << result.error().message;
    ASSERT_TRUE(*result) << first;
    EXPECT_EQ((*result)->version, "0.3.0");
  }
}

// When every endpoint fails, the error reported is the last one remembered. A 404 is not
// remembered. So refused then 404 still names the refused address, and refused, missing url, 404
// ends with the missing-url error.
TEST_F(UpdaterCheck, KeepsTheLastRememberedError) {
  const auto missing = serve("gone", "", 404);
  const std::string refused = "https://127.0.0.1:" + std::to_string(murvane_test::closed_port()) + "/latest.json";
  const auto shape = serve("shape", json{{"version", "0.3.0"}, {"signature", "s"}});
  const auto dup = serve("dup", R"({"version": "0.3.0", "url": "https://h/p", "url": "https://h/q", "signature": "s"})");

  auto connect = check_update(updater_for({refused, missing}));
  ASSERT_FALSE(connect);
  EXPECT_NE(connect.error().message.find(refused), std::string::npos) << connect.error().message;

  auto wrong = check_update(updater_for({refused, shape, missing}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "the `url` field was not set on the updater response");

  auto twice = check_update(updater_for({dup}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `url`");
}

// A body that is not JSON ends the whole check with the parser's error. Unlike the failures above,
// the next endpoint is never asked.
TEST_F(UpdaterCheck, ABodyThatIsNotJsonEndsTheCheck) {
  const auto html = serve("html", "<html>maintenance</html>");
  const auto good = serve("unasked", manifest("0.3.0", windows_entry()));
  auto result = check_update(updater_for({html, good}));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("parse error"), std::string::npos) << result.error().message;
  EXPECT_TRUE(server().requests("unasked").empty());
}

// An endpoint that does not parse as a URL also ends the check before any later endpoint is asked.
TEST_F(UpdaterCheck, AnAddressThatDoesNotParseEndsTheCheck) {
  const auto good = serve("notreached", manifest("0.3.0", windows_entry()));
  auto result = check_update(updater_for({"https://exa mple.com/latest.json", good}));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("invalid URL"), std::string::npos) << result.error().message;
  EXPECT_TRUE(server().requests("notreached").empty());
}

// Placeholders are filled both written plainly and percent-encoded. The version 0.2.0+build.5 is
// percent-encoded into the path and the query, with + becoming %2B.
TEST_F(UpdaterCheck, FillsInTheTemplatedAddress) {
  serve("tmpl", manifest("0.3.0", windows_entry()));
  const std::string endpoint =
      server().url("tmpl", "/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/%7B%7Bcurrent_version%7D%7D/"
                           "{{bundle_type}}?v={{current_version}}");
  auto result = check_update(updater_for({endpoint}, "0.2.0+build.5"));
  ASSERT_TRUE(result) << result.error().message;
  const auto requests = server().requests("tmpl");
  ASSERT_EQ(requests.size(), 1u);
  // The server logs each path with its route prefix /r/ followed by the id.
  EXPECT_EQ(json::parse(requests[0])["path"],
            "/r/tmpl/windows/x86_64/0.2.0%2Bbuild.5/0.2.0%2Bbuild.5/nsis?v=0.2.0%2Bbuild.5");

  // Control bytes and bytes at or above 0x7F are written as uppercase %XX one byte at a time, so a
  // two-byte sequence becomes %C3%A9. Letters, digits, dots and hyphens stay as they are.
  EXPECT_EQ(percent_encode_version("1.0.0+a\x01\x7f\xc3\xa9-b"), "1.0.0%2Ba%01%7F%C3%A9-b");
  Updater none = updater_for({endpoint});
  none.options.bundle = BundleType::None;
  // With no bundle type, {{bundle_type}} is filled with unknown.
  EXPECT_TRUE(endpoint_url(none, "https://h/{{bundle_type}}").ends_with("/unknown"));
}

// Clearing extra_ca_file leaves the test server's certificate untrusted. The handshake fails
// before any request reaches the route, so none is logged.
TEST_F(UpdaterCheck, AServerOutsideTheTrustedAuthoritiesIsRefused) {
  const auto url = serve("untrusted", manifest("0.3.0", windows_entry()));
  Updater updater = updater_for({url});
  updater.options.extra_ca_file.clear();
  auto result = check_update(updater);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("certificate"), std::string::npos) << result.error().message;
  EXPECT_TRUE(server().requests("untrusted").empty());
}

// Three ways of stalling, each bounded by stall_limit: no TLS handshake, no answer at all, and an
// answer that stops part-way.
TEST_F(UpdaterCheck, ASilentServerEndsTheCheckAfterTheStallLimit) {
  murvane_test::MuteListener mute;
  const std::string no_handshake = "https://127.0.0.1:" + std::to_string(mute.port()) + "/latest.json";
  server().route("silent", R"({"mode": "silent"})");
  // The stall route announces a length of 5000, sends 10 bytes of its body, then goes quiet.
  server().route("stalled", R"({"mode": "stall", "length": 5000, "sent_before_stall": 10, "body": "{\"version\": \"0.3.0\"     "})");
  struct Case {
    std::string endpoint;
    std::string error;  // a part of it
  };
  const Case cases[] = {
      // No TLS handshake ever completes: the connection phase is bounded alike.
      {no_handshake, "error sending request for url (" + no_handshake + ")"},
      // Connected, asked, and no answer at all.
      {server().url("silent", "/latest.json"), "nothing arrived for 2 seconds"},
      // The head and the start of the body, then nothing.
      {server().url("stalled", "/latest.json"), "nothing arrived for 2 seconds"},
  };
  for (const auto& c : cases) {
    Updater updater = updater_for({c.endpoint});
    updater.options.stall_limit = kStall;
    const auto started = std::chrono::steady_clock::now();
    auto result = check_update(updater);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result) << c.endpoint;
    EXPECT_TRUE(contains(result.error().message, c.error)) << result.error().message;
    // It waited for the limit; the servers would have kept quiet for 30 seconds.
    EXPECT_GE(took, kStall - 100ms) << c.endpoint;
  }
  // Without an answer the next endpoint is asked, as after any failure to connect.
  const auto good = serve("afterquiet", manifest("0.3.0", windows_entry()));
  // A silent first endpoint is treated like a failed connection, so the next endpoint still
  // answers the check.
  Updater updater = updater_for({server().url("silent", "/latest.json"), good});
  updater.options.stall_limit = kStall;
  auto result = check_update(updater);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(*result);
}

TEST_F(UpdaterCheck, AnEndlessManifestEndsTheCheckWithinTheLimit) {
  server().route("endless", R"({"mode": "endless", "body": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})");
  // Peak resident size before the check. The growth must stay under 64 MiB, so the check cannot
  // have kept the endless body.
  const long before = peak_resident_kib();
  auto result = check_update(updater_for({server().url("endless", "/latest.json")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the update manifest is larger than the limit of " +
                                        std::to_string(settings::max_manifest_bytes) + " bytes");
  // The server would have sent 256 MiB; the check kept no more than the limit.
  EXPECT_LT(peak_resident_kib() - before, 64 * 1024);

  // An announced length over the limit is refused at once, without waiting for the body.
  server().route("announced", json{{"mode", "stall"}, {"length", settings::max_manifest_bytes + 1}}.dump());
  Updater updater = updater_for({server().url("announced", "/latest.json")});
  // A 30 s stall limit means a quick failure can only come from judging the announced length in
  // the head.
  updater.options.stall_limit = 30s;
  const auto started = std::chrono::steady_clock::now();
  result = check_update(updater);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the update manifest is larger than the limit of " +
                                        std::to_string(settings::max_manifest_bytes) + " bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // A manifest of exactly the limit is read.
  updater = updater_for({serve("atlimit", manifest("0.3.0", windows_entry()))});
  // The limit is set to exactly the served manifest's length, since the same JSON serialises to
  // the same text. One byte less must then fail.
  updater.options.max_manifest_bytes = manifest("0.3.0", windows_entry()).dump().size();
  result = check_update(updater);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(*result);
  updater.options.max_manifest_bytes -= 1;
  EXPECT_FALSE(check_update(updater));
}

// Redirects to plain http or ftp are refused without asking the target; https targets are followed
// for 302 and 308.
TEST_F(UpdaterCheck, RedirectsAreFollowedOnlyToHttps) {
  serve("target", manifest("0.3.0", windows_entry()));
  struct Case {
    int status;
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {302, server().plain_url("target", "/latest.json"), false},
      {301, server().plain_url("target", "/latest.json"), false},
      {307, "ftp://127.0.0.1/latest.json", false},
      {302, server().url("target", "/latest.json"), true},
      {308, server().url("target", "/latest.json"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "redirect" + std::to_string(n++);
    // Headers are given to the server as an array of [name, value] pairs.
    server().route(id, json{{"status", c.status}, {"headers", json::array({json::array({"Location", c.location})})}}.dump());
    // Counting the target's requests before each case shows whether this redirect reached it.
    const auto before = server().requests("target").size();
    auto result = check_update(updater_for({server().url(id, "/latest.json")}));
    if (c.followed) {
      ASSERT_TRUE(result) << c.location << ": " << result.error().message;
      EXPECT_TRUE(*result);
      EXPECT_EQ(server().requests("target").size(), before + 1);
    } else {
      ASSERT_FALSE(result) << c.location;
      EXPECT_TRUE(contains(result.error().message, "the redirect to `" + c.location + "` was refused"))
          << result.error().message;
      EXPECT_EQ(server().requests("target").size(), before) << "the plain address was asked";
    }
  }
}

// A redirect that names no address is not followed: its status is the answer, as for any
// other status outside 2xx.
TEST_F(UpdaterCheck, ARedirectWithoutAnAddressIsAStatusOutside2xx) {
  const auto good = serve("afternowhere", manifest("0.3.0", windows_entry()));
  struct Case {
    int status;
    std::string location;
    std::string body;
  };
  // An empty Location, one of blanks only, and an empty Location with a body: none of them names
  // an address.
  const Case cases[] = {{302, "", ""}, {301, "   ", ""}, {307, "", "moved"}};
  int n = 0;
  for (const auto& [status, location, body] : cases) {
    const std::string id = "nowhere" + std::to_string(n++);
    server().route(id, json{{"status", status}, {"body", body},
                            {"headers", json::array({json::array({"Location", location})})}}.dump());
    auto alone = check_update(updater_for({server().url(id, "/latest.json")}));
    ASSERT_FALSE(alone) << status;
    EXPECT_EQ(alone.error().message, kNoValidRelease) << status;
    // Nothing is remembered: the next endpoint answers the check.
    auto then = check_update(updater_for({server().url(id, "/latest.json"), good}));
    ASSERT_TRUE(then) << status << ": " << then.error().message;
    EXPECT_TRUE(*then) << status;
  }
}

// The trailer of a chunked body is not a head: its Content-Length does not judge the body again.
TEST_F(UpdaterCheck, AChunkedTrailerIsNotAHead) {
  // The trailers carry a Content-Length far over the limit, a Location, and a line of blanks. With
  // max_manifest_bytes equal to the body size, the check succeeds only if the trailers are not
  // read as a second head.
  const std::string body = json{{"version", "0.3.0"}, {"url", "https://h/p.exe"}, {"signature", "s"}}.dump();
  server().route("trailer", json{{"body", body}, {"mode", "chunked"}, {"chunk", 10},
                                 // The folded line of blanks reads like the end of a head.
                                 {"trailers", json::array({json::array({"Content-Length", "99999999"}),
                                                           json::array({"Location", "https://elsewhere/"}), "  "})}}
                                .dump());
  Updater updater = updater_for({server().url("trailer", "/latest.json")});
  updater.options.max_manifest_bytes = body.size();
  auto result = check_update(updater);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "0.3.0");
}

// A check under the shortened stall limit whose answer arrives slower than the limit as a
// whole, never stalling: it is read to its end, offers the update, and took longer than the limit.
void expect_slow_answer_read(Updater updater) {
  // The Updater is taken by value, so setting the short stall limit changes only this copy.
  updater.options.stall_limit = kStall;
  const auto started = std::chrono::steady_clock::now();
  auto result = check_update(updater);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(*result);
  // At least 3 s in all under a 2 s limit shows that the whole answer took longer than the limit
  // without a stall ending it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kStall + 1s);
}

// Any byte restarts the stall clock, also one that completes no head line.
TEST_F(UpdaterCheck, AHeadTrickledSlowerThanTheLimitAsAWholeIsNotCut) {
  // The route sends the answer slowly in small pieces spaced in time, as its trickle and interval
  // settings say.
  server().route("trickle", json{{"body", manifest("0.3.0", windows_entry()).dump()}, {"trickle", 20},
                                 {"interval", 0.25}}.dump());
  // The one head line takes longer than the limit.
  expect_slow_answer_read(updater_for({server().url("trickle", "/latest.json")}));
}

// A package address that could not be downloaded fails the check that would offer it.
TEST_F(UpdaterCheck, AnHttpPackageAddressIsRefusedWhenTheManifestIsRead) {
  // Any request to this route would be logged. The test later requires that never.log does not
  // exist, which shows the plain address was never asked.
  server().route("never", R"({"status": 200, "body": "MZ"})");
  const std::string plain = server().plain_url("never", "/p.exe");
  const json flat{{"version", "0.3.0"}, {"url", plain}, {"signature", "c2ln"}};
  // Both the platform-map form and the flat form must fail on a plain http package address.
  for (const json& body : {manifest("0.3.0", windows_entry(plain)), flat}) {
    auto result = check_update(updater_for({serve("plainpkg", body)}));
    ASSERT_FALSE(result) << body;
    // The download's own text for it.
    Update update;
    update.download_url = plain;
    // The empty second argument leaves out the progress callback.
    auto download = download_update_package(update, {});
    ASSERT_FALSE(download);
    // The check fails with the same text the download would give for that address.
    EXPECT_EQ(result.error().message, download.error().message);
    EXPECT_EQ(result.error().message,
              "error sending request for url (" + plain + "): the address does not use https");
  }
  EXPECT_FALSE(fs::exists(server().routes() / "never.log")) << "the plain address was asked";
  // Nothing newer is offered, so nothing is judged; another platform's entry is not this one's.
  auto same = check_update(updater_for({serve("plainsame", manifest("0.2.0", windows_entry(plain)))}));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_FALSE(*same);
  json both = windows_entry();
  both["linux-x86_64"] = {{"url", plain}, {"signature", "c2ln"}};
  auto other = check_update(updater_for({serve("plainother", manifest("0.3.0", both))}));
  ASSERT_TRUE(other && *other) << (other ? "" : other.error().message);
}

TEST_F(UpdaterCheck, AddressesAreTheirUrlStandardSerialisation) {
  // The endpoint after its placeholders are filled in.
  serve("spaced", manifest("0.3.0", windows_entry()));
  // Blanks around the endpoint are trimmed and the inner blank becomes %20 once {{target}} is
  // filled in.
  auto endpoint = "  " + server().url("spaced", "/{{target}} latest.json") + " ";
  auto result = check_update(updater_for({endpoint}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(json::parse(server().requests("spaced").at(0))["path"], "/r/spaced/windows%20latest.json");

  // The manifest's addresses: blanks inside are encoded, blanks around trimmed, an unusual
  // scheme in another platform's entry is no fault of this one.
  const auto url = serve("addresses", manifest("0.3.0", {
      {"windows-x86_64-nsis", {{"url", " https://127.0.0.1/dl/Murvane Setup 0.3.0.exe"}, {"signature", "s"}}},
      {"windows-x86_64", {{"url", "HTTPS://EXAMPLE.com:443/a/../b.exe"}, {"signature", "s"}}},
      {"linux-x86_64", {{"url", "s3://bucket/murvane.AppImage"}, {"signature", "s"}}},
  }));
  // The nsis entry's address has a leading blank and inner spaces; the check stores its encoded
  // form.
  result = check_update(updater_for({url}));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->download_url, "https://127.0.0.1/dl/Murvane%20Setup%200.3.0.exe");
  // With no bundle, the windows-x86_64 entry is taken. Its address is normalised: scheme and host
  // lowercased, the default port 443 dropped, and /a/../b.exe resolved to /b.exe.
  Updater plain = updater_for({url});
  plain.options.bundle = BundleType::None;
  result = check_update(plain);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->download_url, "https://example.com/b.exe");
}

TEST_F(UpdaterCheck, TheBuildsOwnPlatformKeys) {
#if !defined(__linux__) || !defined(__x86_64__)
  GTEST_SKIP() << "the expected keys are written for a Linux x86_64 build";
#endif
  Updater updater = updater_for({"https://h/latest.json"});
  // Default options take target, arch and bundle from the build itself rather than from the
  // fixture's pinned values.
  updater.options = UpdaterOptions{};
  EXPECT_EQ(build_target(), "linux");
  EXPECT_EQ(build_arch(), "x86_64");
  // The build's installer kind, as the build set it (none unless packaging says otherwise).
  const std::pair<std::string_view, std::vector<std::string>> by_kind[] = {
      {"none", {"linux-x86_64"}},
      {"deb", {"linux-x86_64-deb", "linux-x86_64"}},
      {"rpm", {"linux-x86_64-rpm", "linux-x86_64"}},
      {"appimage", {"linux-x86_64-appimage", "linux-x86_64"}},
      {"msi", {"linux-x86_64-msi", "linux-x86_64"}},
      {"nsis", {"linux-x86_64-nsis", "linux-x86_64"}},
  };
  bool found = false;
  for (const auto& [kind, keys] : by_kind) {
    // Only the row for the build's configured installer kind is checked. found makes sure that
    // kind is one of the six listed.
    if (kind != settings::installer_kind) continue;
    found = true;
    EXPECT_EQ(platform_keys(updater), keys) << kind;
  }
  EXPECT_TRUE(found) << settings::installer_kind;
  // Setting the bundle explicitly overrides the build's installer kind.
  updater.options.bundle = BundleType::AppImage;
  EXPECT_EQ(platform_keys(updater), (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
}

// The keys as the shipped Windows build asks for them, for every installer kind.
TEST_F(UpdaterCheck, PlatformKeysForTheWindowsBuild) {
  // updater_for already pins windows and x86_64; they are set again here so the table below does
  // not depend on the fixture.
  Updater updater = updater_for({"https://h/latest.json"});
  updater.options.target = "windows";
  updater.options.arch = "x86_64";
  // Each bundle type puts its suffixed key first and the bare key second. BundleType::None uses
  // only the bare key.
  const std::pair<BundleType, std::vector<std::string>> table[] = {
      {BundleType::Nsis, {"windows-x86_64-nsis", "windows-x86_64"}},
      {BundleType::Msi, {"windows-x86_64-msi", "windows-x86_64"}},
      {BundleType::Deb, {"windows-x86_64-deb", "windows-x86_64"}},
      {BundleType::Rpm, {"windows-x86_64-rpm", "windows-x86_64"}},
      {BundleType::AppImage, {"windows-x86_64-appimage", "windows-x86_64"}},
      {BundleType::None, {"windows-x86_64"}},
  };
  for (const auto& [bundle, keys] : table) {
    updater.options.bundle = bundle;
    EXPECT_EQ(platform_keys(updater), keys) << keys.front();
  }
}

TEST(UpdaterSettings, ReadsTheSettingsObject) {
  auto s = read_updater_settings(json::parse(R"({"endpoints": ["https://murvane.com/download/latest.json"],
      "pubkey": "cHVi", "windows": {"installMode": "basicUi", "installerArgs": ["/D=C:\\M"]}})"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://murvane.com/download/latest.json"});
  EXPECT_EQ(s->pubkey, "cHVi");
  EXPECT_EQ(s->install_mode, InstallMode::BasicUi);
  EXPECT_EQ(s->installer_args, std::vector<std::string>{"/D=C:\\M"});

  // A missing windows object or a missing installMode both give Passive. These objects have no
  // endpoints and still read, so only pubkey is needed.
  const std::pair<const char*, InstallMode> modes[] = {
      {R"({"pubkey": "k"})", InstallMode::Passive},
      {R"({"pubkey": "k", "windows": {}})", InstallMode::Passive},
      {R"({"pubkey": "k", "windows": {"installMode": "quiet"}})", InstallMode::Quiet},
      {R"({"pubkey": "k", "windows": {"installMode": "passive"}})", InstallMode::Passive},
  };
  for (const auto& [text, mode] : modes) {
    auto read = read_updater_settings(json::parse(text));
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->install_mode, mode) << text;
  }
  // An unknown installMode fails, and so does settings without a pubkey.
  EXPECT_FALSE(read_updater_settings(json::parse(R"({"pubkey": "k", "windows": {"installMode": "loud"}})")));
  EXPECT_FALSE(read_updater_settings(json::parse(R"({"endpoints": ["https://a/b"]})")));
}

TEST(UpdaterSettings, EveryEndpointMustUseHttps) {
  // One endpoint that is not https makes the whole build fail with kInsecureEndpoint, even next to
  // a good one.
  for (const char* endpoint : {"http://murvane.com/latest.json", "ftp://murvane.com/x", "murvane.com/latest.json",
                               "httpsx://murvane.com/", "file:///etc/passwd"}) {
    auto built = build_updater(json{{"endpoints", {"https://ok.example/a", endpoint}}, {"pubkey", "k"}},
                               *SemVer::parse("0.2.0"), "Murvane");
    ASSERT_FALSE(built) << endpoint;
    EXPECT_EQ(built.error().message, kInsecureEndpoint) << endpoint;
  }
  // The scheme is the one the URL Standard reads: blanks and controls around the text do not
  // hide it, a template that only parses once filled in keeps it.
  for (const char* endpoint : {"HTTPS://murvane.com/a", " https://murvane.com/a", "\thttps://murvane.com/a\n",
                               "ht\ntps://murvane.com/a", "https://{{target}}.murvane.com/latest.json"}) {
    // Accepted because the scheme is read as the URL Standard reads it. Case, blanks and controls
    // around it, and a newline inside it, do not hide it, and a placeholder in the host is
    // allowed.
    EXPECT_TRUE(build_updater(json{{"endpoints", {endpoint}}, {"pubkey", "k"}}, *SemVer::parse("0.2.0"), "Murvane"))
        << endpoint;
  }
  // An empty endpoint list fails with kNoEndpoints.
  auto empty = build_updater(json{{"endpoints", json::array()}, {"pubkey", "k"}}, *SemVer::parse("0.2.0"), "Murvane");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, kNoEndpoints);
}

// Downloads of a package signed by the real minisign tool.
class UpdaterDownload : public UpdaterCheck {
 protected:
  std::vector<std::uint8_t> package;
  fs::path package_file;
  std::string signature;
  std::string pubkey;

  // Each test makes a 300000-byte package, a fresh key named maker, and a signature made by the
  // minisign tool. All of them go into the suite's shared scratch folder, overwriting the previous
  // test's files.
  void SetUp() override {
    package.resize(300000);
    // A repeatable byte pattern: i = 1 gives 131, i = 2 gives 262 truncated to 6, and i = 128
    // gives 16769 truncated to 129. The first two bytes are then set to fixed values.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    package[0] = 0x4D;
    package[1] = 0x5A;
    package_file = scratch() / "package.exe";
    murvane_test::write_bytes(package_file, package);
    auto key = murvane_test::make_minisign_key(scratch(), "maker");
    pubkey = key.pubkey_base64;
    signature = murvane_test::minisign_sign(key, package_file);
  }

  // Checks against a manifest that points at route `id`, served as `route` says.
  Update offered(const std::string& id, json route, std::uint64_t limit = settings::max_package_bytes) {
    // The package route serves the signed file. A manifest route named id-manifest points at it
    // with the real signature. limit goes into the Updater the Update carries, so a later download
    // uses it.
    route["body_file"] = package_file.string();
    server().route(id, route.dump());
    const auto url = serve(id + "-manifest", manifest("0.3.0", {{"windows-x86_64-nsis",
                                                                {{"url", server().url(id, "/p.exe")},
                                                                 {"signature", signature}}}}));
    Updater updater = updater_for({url}, "0.2.0", pubkey);
    updater.options.max_package_bytes = limit;
    auto result = check_update(updater);
    EXPECT_TRUE(result && *result);
    return **result;
  }

  // Records every progress call (piece length and announced total), how often the finish callback
  // ran, and how many pieces had arrived when it did.
  struct Seen {
    std::vector<std::size_t> pieces;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    std::size_t pieces_at_finish = 0;
  };
  // Progress is called once per piece received. Finish is called when the body is complete, which
  // is before the signature is checked.
  Result<std::vector<std::uint8_t>> download(const Update& update, Seen& seen) {
    return download_update_package(
        update,
        [&seen](std::size_t piece, std::optional<std::uint64_t> total) {
          seen.pieces.push_back(piece);
          seen.totals.push_back(total);
        },
        [&seen] {
          ++seen.finished;
          seen.pieces_at_finish = seen.pieces.size();
        });
  }
  static std::size_t sum(const std::vector<std::size_t>& v) {
    std::size_t s = 0;
    for (auto n : v) s += n;
    return s;
  }
};

// Finish runs once and only after every piece, and each total is the full package length from
// Content-Length.
TEST_F(UpdaterDownload, ReportsEveryPieceWithTheTotalAndVerifies) {
  const Update update = offered("pkg", json{{"status", 200}});
  Seen seen;
  auto bytes = download(update, seen);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, package);
  EXPECT_EQ(sum(seen.pieces), package.size());
  for (const auto& total : seen.totals) EXPECT_EQ(total, package.size());
  EXPECT_EQ(seen.finished, 1);
  EXPECT_EQ(seen.pieces_at_finish, seen.pieces.size());

  const auto request = json::parse(server().requests("pkg").at(0));
  EXPECT_EQ(request["headers"]["accept"], "application/octet-stream");
  EXPECT_TRUE(request["headers"]["user-agent"].get<std::string>().starts_with("murvane-updater/"));
}

TEST_F(UpdaterDownload, WithoutContentLengthThereIsNoTotal) {
  // A chunked body has no Content-Length, so every total is empty; 7000-byte chunks give more than
  // one piece.
  const Update update = offered("chunked", json{{"status", 200}, {"mode", "chunked"}, {"chunk", 7000}});
  Seen seen;
  auto bytes = download(update, seen);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, package);
  EXPECT_GT(seen.pieces.size(), 1u);
  for (const auto& total : seen.totals) EXPECT_FALSE(total);
  EXPECT_EQ(seen.finished, 1);
}

// A 100000-byte limit against the 300000-byte package, once with an announced length and once
// chunked. Delivery stops at or below the limit, and finish never runs.
TEST_F(UpdaterDownload, StopsABodyOverTheLimit) {
  const std::pair<const char*, json> routes[] = {
      {"biglen", json{{"status", 200}}},
      {"bigchunked", json{{"status", 200}, {"mode", "chunked"}, {"chunk", 4000}}},
  };
  for (const auto& [id, route] : routes) {
    const Update update = offered(id, route, 100000);
    Seen seen;
    auto bytes = download(update, seen);
    ASSERT_FALSE(bytes) << id;
    EXPECT_NE(bytes.error().message.find("larger than the limit of 100000 bytes"), std::string::npos)
        << bytes.error().message;
    EXPECT_LE(sum(seen.pieces), 100000u);
    EXPECT_EQ(seen.finished, 0);
  }
}

// The length 100001 is one byte over the limit and the route then sends nothing. The 30 s stall
// limit means only judging the head can end it quickly.
TEST_F(UpdaterDownload, AnAnnouncedPackageOverTheLimitIsRefusedBeforeItsBody) {
  // The server announces the length and then sends nothing: only the head is judged.
  Update update = offered("announcedpkg", json{{"status", 200}, {"mode", "stall"}, {"length", 100001}}, 100000);
  update.updater.options.stall_limit = 30s;
  const auto started = std::chrono::steady_clock::now();
  Seen seen;
  auto bytes = download(update, seen);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "the update package of 100001 bytes is larger than the limit of 100000 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(seen.pieces.empty());
}

// A route that never answers, and one that sends 1000 bytes and then stops. Both end after kStall,
// and no more than those 1000 bytes are delivered.
TEST_F(UpdaterDownload, ASilentOrStalledDownloadEndsAfterTheStallLimit) {
  const std::pair<const char*, json> routes[] = {
      {"pkgsilent", json{{"mode", "silent"}}},
      {"pkgstalled", json{{"status", 200}, {"mode", "stall"}, {"sent_before_stall", 1000}}},
  };
  for (const auto& [id, route] : routes) {
    Update update = offered(id, route);
    update.updater.options.stall_limit = kStall;
    const auto started = std::chrono::steady_clock::now();
    Seen seen;
    auto bytes = download(update, seen);
    ASSERT_FALSE(bytes) << id;
    EXPECT_TRUE(contains(bytes.error().message, "nothing arrived for 2 seconds")) << bytes.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - started, kStall - 100ms);
    EXPECT_LE(sum(seen.pieces), 1000u);
    EXPECT_EQ(seen.finished, 0);
  }
}

// A redirect to plain http is refused before the target is asked; one to https is followed and
// fetches the package.
TEST_F(UpdaterDownload, APackageRedirectIsFollowedOnlyToHttps) {
  Update update = offered("pkgtarget", json{{"status", 200}});
  server().route("pkg-to-http",
                 json{{"status", 302}, {"headers", json::array({json::array({"Location", server().plain_url("pkgtarget", "/p.exe")})})}}.dump());
  server().route("pkg-to-https",
                 json{{"status", 302}, {"headers", json::array({json::array({"Location", server().url("pkgtarget", "/p.exe")})})}}.dump());

  update.download_url = server().url("pkg-to-http", "/p.exe");
  Seen refused;
  auto bytes = download(update, refused);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(contains(bytes.error().message, "was refused: it does not use https")) << bytes.error().message;
  EXPECT_TRUE(server().requests("pkgtarget").empty());
  EXPECT_TRUE(refused.pieces.empty());

  update.download_url = server().url("pkg-to-https", "/p.exe");
  Seen followed;
  bytes = download(update, followed);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, package);
  EXPECT_EQ(server().requests("pkgtarget").size(), 1u);

  // A package address that is not https at all is not asked either.
  for (const std::string& address : {server().plain_url("pkgtarget", "/p.exe"), std::string("s3://bucket/p.exe")}) {
    update.download_url = address;
    Seen none;
    bytes = download(update, none);
    ASSERT_FALSE(bytes) << address;
    EXPECT_TRUE(contains(bytes.error().message, "the address does not use https")) << bytes.error().message;
  }
  EXPECT_EQ(server().requests("pkgtarget").size(), 1u);
}

// A leading blank and inner spaces in the manifest's package address: the check stores the encoded
// address and the download asks for that encoded path.
TEST_F(UpdaterDownload, APackageAddressWithBlanksIsFetchedFromItsEncodedForm) {
  server().route("blank", json{{"status", 200}, {"body_file", package_file.string()}}.dump());
  const auto url = serve("blank-manifest", manifest("0.3.0", {{"windows-x86_64",
                                                               {{"url", " " + server().url("blank", "/Murvane Setup 0.3.0.exe")},
                                                                {"signature", signature}}}}));
  auto result = check_update(updater_for({url}, "0.2.0", pubkey));
  ASSERT_TRUE(result && *result) << (result ? "" : result.error().message);
  EXPECT_EQ((*result)->download_url, server().url("blank", "/Murvane%20Setup%200.3.0.exe"));
  Seen seen;
  auto bytes = download(**result, seen);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, package);
  EXPECT_EQ(json::parse(server().requests("blank").at(0))["path"], "/r/blank/Murvane%20Setup%200.3.0.exe");
}

// More bytes than the Content-Length announced are taken all the same: the signature decides.
TEST_F(UpdaterDownload, ABodyLongerThanItsContentLengthIsTakenAndVerified) {
  // The route announces 1000 bytes and then sends the whole package in 4000-byte chunks. All
  // 300000 bytes are kept, while every reported total stays 1000.
  const Update update =
      offered("overlong", json{{"status", 200}, {"mode", "chunked_with_length"}, {"length", 1000}, {"chunk", 4000}});
  Seen seen;
  auto bytes = download(update, seen);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, package);
  EXPECT_EQ(sum(seen.pieces), package.size());
  for (const auto& total : seen.totals) EXPECT_EQ(total, 1000u);
  EXPECT_EQ(seen.finished, 1);

  // The announced bytes are the signed package, and more follow: refused by the signature.
  const fs::path longer_file = scratch() / "longer.exe";
  // The signed package followed by 5000 more bytes, with the announced length equal to the signed
  // part. Every byte is taken, so the signature check fails after finish has run once.
  std::vector<std::uint8_t> longer = package;
  longer.resize(package.size() + 5000, 0x41);
  murvane_test::write_bytes(longer_file, longer);
  server().route("overlong", json{{"status", 200}, {"mode", "chunked_with_length"}, {"length", package.size()},
                                  {"body_file", longer_file.string()}}.dump());
  Seen more;
  bytes = download(update, more);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, kVerificationFailed);
  EXPECT_EQ(sum(more.pieces), longer.size());
  EXPECT_EQ(more.finished, 1);
}

// Without a Content-Length the buffer grows with the body, never past the limit, and no move
// of it copies more than half the limit: the peak stays near the limit. (A buffer that doubles
// peaks at up to twice the limit, depending on where the limit falls between two of its sizes:
// three limits a third of a doubling apart leave it no place to hide.)
TEST_F(UpdaterDownload, WithoutContentLengthThePeakStaysNearTheLimit) {
  // The growth of a download that stops at `limit`, measured in a child of its own.
  const auto peak_for = [this](std::uint64_t limit) {
    // The endless route stops at twice the limit, so the download always reaches its limit first.
    Update update = offered("endlesspkg", json{{"status", 200}, {"mode", "endless"}, {"endless_limit", 2 * limit}},
                            limit);
    // The download runs in a separate measured child, which reports its outcome text and its peak
    // memory growth in KiB.
    const auto run = murvane_test::run_measured([&update] {
      auto bytes = download_update_package(update, {});
      return bytes ? std::string("downloaded") : bytes.error().message;
    });
    EXPECT_EQ(run.outcome, "the update package is larger than the limit of " + std::to_string(limit) + " bytes");
    EXPECT_GE(run.peak_growth_kib, 0);
    std::printf("peak growth %ld KiB for a limit of %llu KiB\n", run.peak_growth_kib,
                static_cast<unsigned long long>(limit >> 10));
    return run.peak_growth_kib;
  };
  // What the client and its TLS library take besides the buffer, with a buffer of 1 MiB.
  const long besides = peak_for(1u << 20) - 1024;
  // Limits of 40, 50 and 63 MiB. buffer is each run's growth minus the overhead estimated from the
  // 1 MiB run, and it must stay under 1.1 times the limit. For 40 MiB, that is 40960 × 11 / 10 =
  // 45056 KiB.
  for (const std::uint64_t limit : {40ull << 20, 50ull << 20, 63ull << 20}) {
    const long buffer = peak_for(limit) - besides;
#ifndef MURVANE_SANITIZED
    // (A sanitizer's allocator keeps freed blocks for a while, so its figures say nothing here.)
    EXPECT_LT(buffer, static_cast<long>((limit >> 10) * 11 / 10)) << "KiB for a limit of " << limit;
#else
    (void)buffer;
#endif
  }
}

// The trailer of a chunked package is not a head: its Content-Length judges nothing.
TEST_F(UpdaterDownload, AChunkedTrailerIsNotAHead) {
  // The trailers hold a huge Content-Length and a line of one blank. The limit of 400000 is above
  // the package size, and every total stays empty.
  const Update update = offered("pkgtrailer", json{{"status", 200}, {"mode", "chunked"}, {"chunk", 50000},
                                                   {"trailers", json::array({json::array({"Content-Length", "999999999"}), " "})}},
                                400000);
  Seen seen;
  auto bytes = download(update, seen);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, package);
  for (const auto& total : seen.totals) EXPECT_FALSE(total);
}

TEST_F(UpdaterDownload, ARedirectWithoutAnAddressFailsWithItsStatus) {
  // A successful offer whose Update is copied for each case. Only its download address changes,
  // pointing at a 302 or 308 with an empty Location.
  const Update base = offered("pkgnowhere-target", json{{"status", 200}});
  for (const int status : {302, 308}) {
    const std::string id = "pkgnowhere" + std::to_string(status);
    server().route(id, json{{"status", status}, {"headers", json::array({json::array({"Location", ""})})}}.dump());
    Update update = base;
    update.download_url = server().url(id, "/p.exe");
    Seen seen;
    auto bytes = download(update, seen);
    ASSERT_FALSE(bytes) << status;
    EXPECT_EQ(bytes.error().message, "`Download request failed with status: " + std::to_string(status) + " " +
                                         std::string(reason_phrase(status)) + "`");
    EXPECT_TRUE(seen.pieces.empty());
  }
}

TEST_F(UpdaterDownload, AShorterBodyThanAnnouncedIsAnError) {
  // The route announces 400000 bytes but its file holds only 300000. The download fails and finish
  // never runs.
  const Update update = offered("short", json{{"status", 200}, {"length", 400000}});
  Seen seen;
  auto bytes = download(update, seen);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(seen.finished, 0);
}

TEST_F(UpdaterDownload, StatusErrorsNameTheStatus) {
  // 599 has no standard reason phrase, so the message says <unknown status code>.
  const std::pair<int, std::string> cases[] = {
      {404, "`Download request failed with status: 404 Not Found`"},
      {503, "`Download request failed with status: 503 Service Unavailable`"},
      {599, "`Download request failed with status: 599 <unknown status code>`"},
  };
  for (const auto& [status, message] : cases) {
    const Update update = offered("status" + std::to_string(status), json{{"status", status}});
    Seen seen;
    auto bytes = download(update, seen);
    ASSERT_FALSE(bytes) << status;
    EXPECT_EQ(bytes.error().message, message);
    EXPECT_TRUE(seen.pieces.empty());
  }
}

// A signature from another key fails on the key id with kKeyMismatch. The right key over other
// bytes fails with kVerificationFailed. In both cases the body was complete, so finish ran.
TEST_F(UpdaterDownload, RefusesAPackageThatDoesNotMatchItsSignature) {
  Update update = offered("tampered", json{{"status", 200}});
  const fs::path other_file = scratch() / "other.bin";
  murvane_test::write_text(other_file, "other bytes");
  {
    // Signed with another key: refused by its key id.
    update.signature = murvane_test::minisign_sign(murvane_test::make_minisign_key(scratch(), "other"), package_file);
    Seen seen;
    auto bytes = download(update, seen);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, kKeyMismatch);
    EXPECT_EQ(seen.finished, 1);
  }
  // Signed by the right key, but over other bytes.
  update.signature = murvane_test::minisign_sign(
      murvane_test::MinisignKey{scratch() / "maker.pub", scratch() / "maker.key", pubkey}, other_file);
  Seen seen;
  auto bytes = download(update, seen);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, kVerificationFailed);
}

// Every byte of the body restarts the stall clock as those of the head do: a body that comes
// slowly and steadily, longer in all than the limit but never a limit without a byte, is kept.
TEST_F(UpdaterDownload, ASlowSteadyBodyLongerThanTheStallLimitIsKept) {
  // The package in 16 pieces a quarter of a second apart: nearly 4 seconds in all.
  const std::size_t piece = package.size() / 16;
  // The same paced delivery with an announced length and chunked: 300000 / 16 = 18750 bytes each
  // quarter second, so every gap is far below the 2 s limit.
  const json paced[] = {
      {{"status", 200}, {"chunk", piece}, {"pace", 0.25}},
      {{"status", 200}, {"mode", "chunked"}, {"chunk", piece}, {"pace", 0.25}},
  };
  int n = 0;
  for (const auto& route : paced) {
    SCOPED_TRACE(route.dump());
    Update update = offered("paced" + std::to_string(n++), route);
    update.updater.options.stall_limit = kStall;
    const auto started = std::chrono::steady_clock::now();
    Seen seen;
    auto bytes = download(update, seen);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, package);
    // At least one progress call per paced piece.
    EXPECT_GE(seen.pieces.size(), 16u);
    // The body alone took longer than the limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kStall + 1s);
  }

  // The manifest of a check alike.
  const std::string body = manifest("0.3.0", windows_entry()).dump();
  // The manifest goes out in pieces of body.size() / 16 + 1 bytes, about 16 of them, paced alike.
  server().route("pacedmanifest", json{{"body", body}, {"chunk", body.size() / 16 + 1}, {"pace", 0.25}}.dump());
  expect_slow_answer_read(updater_for({server().url("pacedmanifest", "/latest.json")}));
}

// The descriptors the process has open, each with what it is.
std::map<int, std::string> open_descriptors() {
  // Maps each open descriptor to its readlink target, or ? when that cannot be read. The
  // descriptor of the directory being listed is skipped, since it exists only during the listing.
  std::map<int, std::string> open;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "/proc/self/fd cannot be listed";
    return open;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(dir)) continue;
    // readlinkat writes no terminator, so the string is built from the n bytes returned; targets
    // longer than 255 bytes are cut.
    char target[256] = {0};
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    open[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  ::closedir(dir);
  return open;
}

// Each transfer closes its connection, however it ends: after many checks and downloads the
// process holds the descriptors it held before, and every connection the server kept open
// for the client (kept alive, held silent or stalled, still sending) was ended by the client.
TEST_F(UpdaterDownload, EveryTransferClosesItsConnection) {
  // keep_alive makes the server hold the connection open after its answer, so only the client's
  // close ends it.
  const auto keep = [](json route) {
    route["keep_alive"] = true;
    return route;
  };
  const auto moved_to = [](int status, const std::string& location) {
    return json{{"status", status}, {"headers", json::array({json::array({"Location", location})})}};
  };
  // The package, kept alive, and its manifest: the check and the download that succeed.
  const Update good = offered("fdpkg", keep(json{{"status", 200}}));
  const std::string manifest_body = manifest("0.3.0", windows_entry()).dump();
  server().route("fdcheck", keep(json{{"body", manifest_body}}).dump());
  server().route("fdcheckclose", json{{"body", manifest_body}}.dump());
  server().route("fd500", keep(json{{"status", 500}, {"body", "oops"}}).dump());
  server().route("fdhtml", keep(json{{"body", "<html>maintenance</html>"}}).dump());
  // hold keeps these connections open on the server's side for 120 s, so they end sooner only when
  // the client closes them.
  server().route("fdsilent", json{{"mode", "silent"}, {"hold", 120}}.dump());
  server().route("fdstalled", json{{"mode", "stall"}, {"length", 5000}, {"sent_before_stall", 10},
                                   {"body", "{\"version\":   "}, {"hold", 120}}.dump());
  server().route("fdendless", json{{"mode", "endless"}, {"body", "[[[[[[[["}}.dump());
  server().route("fdannounced", json{{"mode", "stall"}, {"length", settings::max_manifest_bytes + 1}, {"hold", 120}}.dump());
  server().route("fdredirect", moved_to(302, server().url("fdcheck", "/latest.json")).dump());
  server().route("fdredirectplain", keep(moved_to(302, server().plain_url("fdcheck", "/latest.json"))).dump());
  server().route("fdpkg404", keep(json{{"status", 404}}).dump());
  server().route("fdpkgstalled", json{{"status", 200}, {"mode", "stall"}, {"sent_before_stall", 1000},
                                      {"body_file", package_file.string()}, {"hold", 120}}.dump());
  server().route("fdpkgendless", json{{"status", 200}, {"mode", "endless"}}.dump());
  server().route("fdpkgredirect", moved_to(307, server().url("fdpkg", "/p.exe")).dump());
  const fs::path other_file = scratch() / "fd-other.bin";
  murvane_test::write_text(other_file, "other bytes");
  const std::string other_signature = murvane_test::minisign_sign(
      murvane_test::MinisignKey{scratch() / "maker.pub", scratch() / "maker.key", pubkey}, other_file);
  murvane_test::MuteListener mute;
  const std::string refused = "https://127.0.0.1:" + std::to_string(murvane_test::closed_port()) + "/latest.json";
  const std::string no_handshake = "https://127.0.0.1:" + std::to_string(mute.port()) + "/latest.json";

  // The routes whose connections the server holds until the client ends them.
  const std::vector<std::string> held = {"fdpkg",    "fdcheck",     "fd500",       "fdhtml",   "fdsilent",
                                         "fdstalled", "fdendless",  "fdannounced", "fdredirectplain",
                                         "fdpkg404", "fdpkgstalled", "fdpkgendless"};
  struct Case {
    std::string name;
    std::function<bool()> transfer;  // whether it succeeded
    bool succeeds;
  };
  // Returns a closure for the cases table. trusted = false clears the extra authority file, and
  // short_limit sets a 1 s stall limit to keep the rounds quick.
  const auto check = [this](const std::string& endpoint, bool trusted = true, bool short_limit = false) {
    return [this, endpoint, trusted, short_limit] {
      Updater updater = updater_for({endpoint});
      if (!trusted) updater.options.extra_ca_file.clear();
      if (short_limit) updater.options.stall_limit = 1s;
      auto result = check_update(updater);
      return result && *result;
    };
  };
  // Each run copies good and changes only what is given. A limit of 0 or an empty signature keeps
  // the value from the offered update.
  const auto fetch = [this, &good](const std::string& route, const std::string& signed_by = "",
                                   std::uint64_t limit = 0, bool short_limit = false) {
    return [this, &good, route, signed_by, limit, short_limit] {
      Update update = good;
      update.download_url = server().url(route, "/p.exe");
      if (!signed_by.empty()) update.signature = signed_by;
      if (limit != 0) update.updater.options.max_package_bytes = limit;
      if (short_limit) update.updater.options.stall_limit = 1s;
      Seen seen;
      return download(update, seen).has_value();
    };
  };
  const Case cases[] = {
      {"check", check(server().url("fdcheck", "/latest.json")), true},
      {"check, closed by the server", check(server().url("fdcheckclose", "/latest.json")), true},
      {"check, 500", check(server().url("fd500", "/latest.json")), false},
      {"check, 404", check(server().url("fdnothing", "/latest.json")), false},
      {"check, not JSON", check(server().url("fdhtml", "/latest.json")), false},
      {"check, refused", check(refused), false},
      {"check, untrusted", check(server().url("fdcheck", "/latest.json"), false), false},
      {"check, no handshake", check(no_handshake, true, true), false},
      {"check, silent", check(server().url("fdsilent", "/latest.json"), true, true), false},
      {"check, stalled", check(server().url("fdstalled", "/latest.json"), true, true), false},
      {"check, endless", check(server().url("fdendless", "/latest.json")), false},
      {"check, announced too long", check(server().url("fdannounced", "/latest.json")), false},
      {"check, redirected", check(server().url("fdredirect", "/latest.json")), true},
      {"check, redirected to http", check(server().url("fdredirectplain", "/latest.json")), false},
      {"download", fetch("fdpkg"), true},
      {"download, 404", fetch("fdpkg404"), false},
      {"download, another signature", fetch("fdpkg", other_signature), false},
      {"download, stalled", fetch("fdpkgstalled", "", 0, true), false},
      {"download, endless", fetch("fdpkgendless", "", 100000), false},
      {"download, redirected", fetch("fdpkgredirect"), true},
  };

  // Three rounds of every case, so a descriptor lost on any path shows up as growth between the
  // two snapshots.
  const auto before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) EXPECT_EQ(c.transfer(), c.succeeds) << c.name << " in round " << round;
  }
  const auto after = open_descriptors();
  // The whole maps are compared, so a number now pointing at a different target counts as a
  // difference too.
  EXPECT_EQ(after, before) << "descriptors before: " << ::testing::PrintToString(before)
                           << "\nand after: " << ::testing::PrintToString(after);

  // Every request to a held route came on a connection of its own, which the client ended.
  const auto asked = [this](const std::string& id) {
    // Counts the logged lines that contain a method field, one per request the route received.
    int n = 0;
    for (const auto& line : server().requests(id)) n += contains(line, "\"method\"");
    return n;
  };
  // True once the server has seen the client end at least as many connections as requests on every
  // held route.
  const auto all_ended = [&] {
    for (const auto& id : held) {
      if (server().closed_connections(id) < asked(id)) return false;
    }
    return true;
  };
  // (The server holds them for two minutes; it notes each end as soon as it reads it.)
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!all_ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // At least one request per round, and exactly one client-ended connection per request, so no
  // connection was reused or left open.
  for (const auto& id : held) {
    EXPECT_GE(asked(id), 3) << id;
    EXPECT_EQ(server().closed_connections(id), asked(id)) << id;
  }
}

}  // namespace
}  // namespace murvane_desktop::updater
