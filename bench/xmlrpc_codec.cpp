// The XML-RPC codec against Python's xmlrpc.client (expat parser) on the same data, in one run:
// the Python script makes the data and times itself first, then our side runs and a table of
// both figures with their ratio follows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "xmlrpc.h"
#include "bench_support.h"

using namespace velnor::zelvik;

namespace {

// payload and the two responses are the files written by the Python side. structs is decoded from
// structsResponse in main, so the encode case sends the same data Python used.
struct Data {
    std::string payload;
    std::string base64Response;
    std::string structsResponse;
    XmlRpcArray structs;
};

// There is a single instance shared by all benchmarks. main fills it before any benchmark runs.
Data& Shared() {
    static Data data;
    return data;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs the Python side; returns seconds per operation by case name.
std::map<std::string, double> RunPython(const std::string& directory) {
    std::map<std::string, double> seconds;
    // The script and the directory are passed in single quotes. The directory comes from mkdtemp,
    // so it contains no quote.
    const std::string command = "python3 '" ZELVIK_SOURCE_DIR "/bench/xmlrpc_codec.py' '" + directory + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return seconds;
    char name[128];
    double value = 0;
    while (std::fscanf(pipe, "%127s %lf", name, &value) == 2) seconds[name] = value;
    pclose(pipe);
    return seconds;
}

std::string Written(const XmlRpcRequest& request) {
    std::string out;
    request.Write(out);
    return out;
}

// The benchmark function names are the keys that the final table looks up among the Python case
// names, so they must match the script's names.
void encode_write_call(benchmark::State& state) {
    const Data& data = Shared();
    for (auto _ : state) {
        XmlRpcRequest request;
        request.SetParams("zelvik.dropvault.write2", "S:sB", "S-1", data.payload);
        benchmark::DoNotOptimize(Written(request));
    }
}

void decode_base64_response(benchmark::State& state) {
    const Data& data = Shared();
    for (auto _ : state) {
        XmlRpcInputStream in(data.base64Response);
        XmlRpcResponse response;
        response.Read(in);
        // The check is on the decoded length against the 1 MiB payload. A mismatch marks the run
        // as an error instead of ending the loop.
        if (response.Value().AsString().size() != data.payload.size()) state.SkipWithError("bad decode");
    }
}

void encode_structs_call(benchmark::State& state) {
    const Data& data = Shared();
    for (auto _ : state) {
        XmlRpcRequest request;
        request.SetParams("zelvik.test.structs", "S:sA", "S-1", &data.structs);
        benchmark::DoNotOptimize(Written(request));
    }
}

void decode_structs_response(benchmark::State& state) {
    const Data& data = Shared();
    for (auto _ : state) {
        XmlRpcInputStream in(data.structsResponse);
        XmlRpcResponse response;
        response.Read(in);
        // The structs response is expected to decode to an array of 1000 elements.
        if (response.Value().AsArray().Size() != 1000) state.SkipWithError("bad decode");
    }
}

BENCHMARK(encode_write_call)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_base64_response)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_structs_call)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_structs_response)->Unit(benchmark::kMillisecond);

// Keeps each run's time per operation in seconds beside the normal console output.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Failed runs and aggregate rows are skipped, so only measured iterations are
            // recorded.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // The adjusted real time is expressed in the run's time unit, so dividing by that
            // unit's multiplier gives seconds. For example, 2.5 ms divided by 1e3 gives 0.0025 s.
            seconds[run.benchmark_name()] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchsupport::AnswerHelp(argc, argv);
    char directory[] = "/tmp/bench_xmlrpc_XXXXXX";
    if (mkdtemp(directory) == nullptr) return 1;
    // Python runs first, writing the data files into the directory, which are read and then the
    // directory is removed.
    const std::map<std::string, double> python = RunPython(directory);
    Data& data = Shared();
    data.payload = ReadFile(std::string(directory) + "/payload.bin");
    data.base64Response = ReadFile(std::string(directory) + "/base64_response.xml");
    data.structsResponse = ReadFile(std::string(directory) + "/structs_response.xml");
    std::filesystem::remove_all(directory);
    // A payload of exactly 1 MiB (1048576 bytes) and four timed cases show the script completed.
    if (data.payload.size() != (1u << 20) || python.size() != 4) {
        std::cerr << "the Python side (python3 bench/xmlrpc_codec.py) did not run\n";
        return 1;
    }
    {
        XmlRpcInputStream in(data.structsResponse);
        XmlRpcResponse response;
        response.Read(in);
        // Decoding here, outside the timed code, gives encode_structs_call the same array Python
        // encodes.
        data.structs = response.Value().AsArray();
    }

    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The ratio is python/ours, so above 1 means ours is faster. Times are shown in milliseconds,
    // as seconds times 1e3.
    std::printf("\n%-26s %12s %12s %8s\n", "case", "zelvik ms", "python ms", "ratio");
    for (const auto& [name, ours] : reporter.seconds) {
        const auto found = python.find(name);
        // Cases with no Python counterpart are left out of the table.
        if (found == python.end()) continue;
        std::printf("%-26s %12.3f %12.3f %7.1fx\n", name.c_str(), ours * 1e3, found->second * 1e3,
                    found->second / ours);
    }
    return 0;
}
