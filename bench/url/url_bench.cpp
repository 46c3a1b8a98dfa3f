// Parsing speed: every input of the URL Standard's urltestdata.json against its base, and
// the kind of address the navigation policy sees on every navigation. Reports the time per
// URL (the "time_per_url" counter, printed with its unit, e.g. "258.663ns") and URLs per
// second.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "url/url.h"
#include "url/wpt_cases.h"

namespace {

namespace url = murvane_desktop::url;

struct Input {
  std::string text;
  std::optional<url::Url> base;
};

const std::vector<Input>& test_data_inputs() {
  static const std::vector<Input> inputs = [] {
    std::vector<Input> out;
    auto file = url::cases::load(MURVANE_URL_TESTDATA_DIR "/urltestdata.json");
    if (!file) return out;
    for (const auto& element : *file) {
      if (!element.is_object() || !element.contains("input")) continue;
      Input input;
      input.text = element["input"].get<std::string>();
      if (element.contains("base") && element["base"].is_string()) {
        input.base = url::parse(element["base"].get<std::string>());
        // A case whose base fails is a failure without parsing the input.
        if (!input.base) continue;
      }
      out.push_back(std::move(input));
    }
    return out;
  }();
  return inputs;
}

void report(benchmark::State& state, std::size_t per_iteration) {
  auto urls = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_iteration);
  state.SetItemsProcessed(urls);
  // A rate inverted is seconds per URL; the console report prints it with its SI prefix
  // (ns), the JSON report in seconds.
  state.counters["time_per_url"] =
      benchmark::Counter(static_cast<double>(urls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_UrlTestData(benchmark::State& state) {
  const auto& inputs = test_data_inputs();
  if (inputs.empty()) {
    state.SkipWithError("urltestdata.json not found");
    return;
  }
  for (auto _ : state) {
    for (const auto& input : inputs) {
      auto parsed = url::parse(input.text, input.base ? &*input.base : nullptr);
      benchmark::DoNotOptimize(parsed);
    }
  }
  report(state, inputs.size());
}
BENCHMARK(BM_UrlTestData);

void BM_NavigationAddresses(benchmark::State& state) {
  static const char* const addresses[] = {
      "https://murvane.com/",
      "https://murvane.com/sign-in/google?next=%2Fchat",
      "https://docs.murvane.com/guide/getting-started#install",
      "http://tauri.localhost/index.html",
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=x&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152",
      "mailto:someone@example.com",
      "http://[::1]:8080/",
      "https://xn--mnchen-3ya.de/",
  };
  for (auto _ : state) {
    for (const char* address : addresses) {
      auto parsed = url::parse(address);
      benchmark::DoNotOptimize(parsed);
    }
  }
  report(state, std::size(addresses));
}
BENCHMARK(BM_NavigationAddresses);

}  // namespace
