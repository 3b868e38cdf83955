// Reading one value from a hive file of 100,000 values under one key: the registry stand-in
// parses the whole file for every read (BM_Ours). BM_Floor is the least any parser of that file
// does: splitting it into lines and indexing each value line by its name. The file is written in the
// stand-in's own format.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "platform/registry.h"

namespace {

constexpr int kValues = 100000;
std::string g_folder;

std::string ValueName(int i) { return "Value" + std::to_string(i); }

// Writes the hive once: one key, kValues string values, written in one go as a real file would
// hold them (the stand-in's own format: type 1, the data "a", the name).
bool MakeHive() {
    std::ofstream out(g_folder + "/user.hive", std::ios::binary);
    out << "VELNOR-REGISTRY 1\nK \nK Bench\n";
    for (int i = 0; i < kValues; ++i) out << "V 1 6100 " << ValueName(i) << "\n";
    return static_cast<bool>(out);
}

void BM_Ours(benchmark::State& state) {
    const std::string last = ValueName(kValues - 1);
    for (auto _ : state) {
        platform::RegistryKey key = nullptr;
        if (platform::RegistryOpenKey(platform::RegistryCurrentUser(), "Bench", platform::regaccess::kRead, &key) != 0) {
            state.SkipWithError("the key cannot be opened");
            return;
        }
        std::string text;
        const uint32_t read = platform::RegistryGetString(key, last, &text);
        platform::RegistryCloseKey(key);
        if (read != 0 || text != "a") {
            state.SkipWithError("the last value cannot be read");
            return;
        }
        benchmark::DoNotOptimize(text);
    }
}

void BM_Floor(benchmark::State& state) {
    const std::string path = g_folder + "/user.hive";
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string text = bytes.str();
        std::unordered_map<std::string, size_t> names;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (text.compare(start, 2, "V ") == 0) {
                const size_t name = text.rfind(' ', end) + 1;
                names.emplace(text.substr(name, end - name), start);
            }
            start = end + 1;
        }
        benchmark::DoNotOptimize(names);
    }
}

double Minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Minimum);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Minimum);

}  // namespace

int main(int argc, char** argv) {
    benchsupport::AnswerHelp(argc, argv);
    char directory[] = "/tmp/bench_registry_XXXXXX";
    if (mkdtemp(directory) == nullptr) return 1;
    g_folder = directory;
    setenv("VELNOR_REGISTRY_DIR", directory, 1);
    if (!MakeHive()) return 1;
    benchsupport::InitializeForNoisyMachine(argc, argv);
    benchsupport::MinimumReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.ForEachPair([](const std::string&, double floor, double ours) {
        std::printf("\nreading one value of %d (minimum CPU time): ours %.1f ms, floor %.1f ms, ratio %.1fx\n", kValues,
                    ours, floor, ours / floor);
    });
    std::filesystem::remove_all(directory);
    return 0;
}
