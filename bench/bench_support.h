#pragma once
// Shared by the benchmarks that compare our classes with direct library calls (BM_Ours against
// BM_Floor): defaults for a shared, noisy machine and a reporter that keeps each case's minimum.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

// -h or --help anywhere on the command line.
inline bool HelpRequested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
    return false;
}

// For -h and --help: Google Benchmark's usage, before the program does any work; it ends there.
inline void AnswerHelp(int argc, char** argv) {
    if (!HelpRequested(argc, argv)) return;
    char help[] = "--help";
    char* arguments[] = {argv[0], help, nullptr};
    int count = 2;
    benchmark::Initialize(&count, arguments);
    std::exit(0);
}

// Repetitions in random order, compared by their minimum, unless the command line says otherwise.
inline void InitializeForNoisyMachine(int argc, char** argv) {
    static std::vector<std::string> defaults = {"--benchmark_repetitions=10",
                                                "--benchmark_enable_random_interleaving=true",
                                                "--benchmark_min_time=0.2"};
    static std::vector<char*> arguments;
    arguments.assign(argv, argv + argc);
    for (std::string& option : defaults) {
        const std::string key = option.substr(0, option.find('='));
        bool given = false;
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]).rfind(key, 0) == 0) given = true;
        if (!given) arguments.push_back(option.data());
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
}

// Console output as usual, plus the minimum CPU time of every case: times()[args][function].
class MinimumReporter : public benchmark::ConsoleReporter {
public:
    using Times = std::map<std::string, std::map<std::string, double>>;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!single && run.aggregate_name != "min") continue;
            times_[run.run_name.args][run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
    const Times& times() const { return times_; }

    // Calls print(args, floor, ours) for every case that has both sides.
    template <class Print>
    void ForEachPair(Print print) const {
        for (const auto& [args, sides] : times_) {
            auto floor = sides.find("BM_Floor");
            auto ours = sides.find("BM_Ours");
            if (floor == sides.end() || ours == sides.end() || floor->second <= 0 || ours->second <= 0) continue;
            print(args, floor->second, ours->second);
        }
    }

private:
    Times times_;
};

}  // namespace benchsupport
