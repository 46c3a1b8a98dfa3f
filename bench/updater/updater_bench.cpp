// Verifying a 512 MiB package beside `minisign -V` on the same file, and reading and judging a
// manifest. Prints both verification times and their ratio (goal: at most 1.10).
//
//   murvane_updater_bench [--package-mib=N] [benchmark flags]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/semver.h"

// Passed to posix_spawnp, so each minisign child gets this process's environment, including the
// PATH searched for the tool.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murvane_desktop::updater;

// Replaced by --package-mib=N in main before prepare sizes the buffer; 512 gives 512 << 20 =
// 536,870,912 bytes.
std::size_t g_package_mib = 512;
// The temporary directory that prepare creates and main removes after the benchmarks.
fs::path g_dir;
fs::path g_file, g_pub, g_sig;
std::vector<std::uint8_t> g_package;
// The whole .minisig and .pub files, each in base64, as verify_minisign takes them.
std::string g_signature, g_pubkey;
// Mean seconds per iteration, written by the two verify benchmarks; they stay zero if a benchmark
// did not run, and main then prints no ratio.
double g_ours_seconds = 0, g_tool_seconds = 0;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs args[0] through PATH with stdin and stdout on /dev/null while stderr stays open, then waits
// for it. Returns the exit code, or -1 if the spawn fails or the child ends by a signal. args is
// taken by value so that data() yields writable char pointers that live until the spawn returns.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes a fresh temporary directory, writes the package, then has minisign create a key pair (-W
// for no password, -f to overwrite) and sign the package. If either step fails, the process exits
// with 1 before any benchmark runs.
void prepare() {
  char pattern[] = "/tmp/murvane-updater-bench-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_dir = pattern;
  g_file = g_dir / "package.exe";
  g_pub = g_dir / "bench.pub";
  const fs::path key = g_dir / "bench.key";
  g_sig = g_dir / "package.exe.minisig";
  g_package.resize(g_package_mib << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  // A xorshift generator fills the package 8 bytes at a time; the size is a whole number of MiB
  // and so a multiple of 8, which means every byte is written.
  for (std::size_t i = 0; i + 8 <= g_package.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&g_package[i], &x, 8);
  }
  {
    // The inner block closes the stream, flushing the file, before minisign reads it.
    std::ofstream out(g_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(g_package.data()), static_cast<std::streamsize>(g_package.size()));
  }
  if (run({"minisign", "-G", "-W", "-f", "-p", g_pub.string(), "-s", key.string()}) != 0 ||
      run({"minisign", "-S", "-s", key.string(), "-m", g_file.string(), "-x", g_sig.string()}) != 0) {
    std::fprintf(stderr, "minisign could not make the key or the signature\n");
    std::exit(1);
  }
  // Both files are read whole, with every line the tool wrote, before being encoded.
  const std::string pub = read_all(g_pub), sig = read_all(g_sig);
  g_pubkey = encode_base64({reinterpret_cast<const std::uint8_t*>(pub.data()), pub.size()});
  g_signature = encode_base64({reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()});
}

// Times only the verify_minisign call on the in-memory buffer, with no file read; a failed
// verification marks the run with the verifier's own message.
void BM_VerifyPackage(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ok = verify_minisign(g_package, g_signature, g_pubkey);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError(ok.error().message.c_str());
  }
  // Registered with Iterations(5), so this is the mean of five verifications.
  g_ours_seconds = total / static_cast<double>(state.iterations());
  // The bytes counted are the whole package once per iteration, e.g. 5 × 536,870,912 for the
  // default size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_package.size()));
}

// Each timing covers the whole child: process start-up, reading the file and verifying it.
void BM_MinisignToolVerify(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = run({"minisign", "-V", "-q", "-p", g_pub.string(), "-m", g_file.string(), "-x", g_sig.string()});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) state.SkipWithError("minisign -V failed");
  }
  g_tool_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_package.size()));
}

// Built once during static initialisation: a v0.3.0 manifest with 40 note lines joined by an
// escaped newline (backslash-n inside the JSON string) and six platform entries, each with a
// 400-character signature.
const std::string kManifest = [] {
  std::string notes;
  for (int i = 0; i < 40; ++i) notes += "- Fixed a thing that was broken in the previous release, number " + std::to_string(i) + "\\n";
  std::string platforms;
  const char* keys[] = {"linux-x86_64", "linux-aarch64", "darwin-x86_64", "darwin-aarch64", "windows-x86_64",
                        "windows-x86_64-nsis"};
  for (const char* k : keys) {
    if (!platforms.empty()) platforms += ",";
    platforms += std::string("\"") + k + "\": {\"url\": \"https://murvane.com/download/Murvane_0.3.0_" + k +
                 ".bin\", \"signature\": \"" + std::string(400, 'Q') + "\"}";
  }
  return "{\"version\": \"v0.3.0\", \"notes\": \"" + notes + "\", \"pub_date\": \"2024-05-01T12:00:00Z\", " +
         "\"platforms\": {" + platforms + "}}";
}();

// Parses the manifest, compares its version with 0.2.0, and looks up the -nsis entry, falling back
// to plain windows-x86_64. DoNotOptimize keeps the results from being discarded, and a parse
// failure ends the loop.
void BM_ReadAndJudgeManifest(benchmark::State& state) {
  const SemVer current = *SemVer::parse("0.2.0");
  for (auto _ : state) {
    auto m = read_update_manifest(kManifest);
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      break;
    }
    const bool newer = m->version > current;
    auto entry = find_platform(*m, "windows-x86_64-nsis");
    if (!entry) entry = find_platform(*m, "windows-x86_64");
    benchmark::DoNotOptimize(newer);
    benchmark::DoNotOptimize(entry);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kManifest.size()));
}

}  // namespace

// --package-mib=N is taken out here, so only the remaining arguments reach the benchmark library;
// text that is not a number gives 0.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--package-mib=", 14) == 0) {
      g_package_mib = static_cast<std::size_t>(std::strtoul(argv[i] + 14, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  // The package, key and signature are made once and shared by the benchmarks registered below.
  prepare();
  // The tool first, so that both read a file that is already in the page cache.
  benchmark::RegisterBenchmark("minisign -V (tool, same file)", BM_MinisignToolVerify)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("verify_minisign (in memory)", BM_VerifyPackage)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("read_update_manifest + judge", BM_ReadAndJudgeManifest)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both means must be positive, so a run that filters out either verify benchmark prints no
  // ratio.
  if (g_tool_seconds > 0 && g_ours_seconds > 0) {
    std::printf("\n%zu MiB package: verify_minisign %.1f ms, minisign -V %.1f ms, ratio %.3f (goal <= 1.10)\n",
                g_package_mib, g_ours_seconds * 1e3, g_tool_seconds * 1e3, g_ours_seconds / g_tool_seconds);
  }
  // Removes the package, key and signature; a failure to remove them is ignored.
  std::error_code ignored;
  fs::remove_all(g_dir, ignored);
  return 0;
}
