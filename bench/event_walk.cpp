// A message handed over to the newest object that has an event sink. BM_Ours raises it through
// the server's one event sink with K objects without a sink newer than the one that has it
// (K = 0, 100, 1000), all of them passed over; BM_Floor raises the same message on one object
// with a sink and none to pass over. After the run each case's ratio to the floor is printed,
// with the time per object passed over, which stays flat when the cost grows linearly with K.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/mcom/mcom.h"
#include "src/win32/zelvik/com_logger.h"
#include "tests/mcom/contract_fakes.h"

namespace {

using namespace mcom;
using velnor::zelvik::ComLogger;
using velnor::zelvik::EventSource;
using velnor::zelvik::LogMessage;
using velnor::zelvik::NewestObjectSink;

// A sink of this process that only counts the events, so that a long run holds no more memory.
class CountingSink : public ObjectRoot, public _IZelvikEvents {
public:
    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<_IZelvikEvents>>::Find(this, iid); }
    HRESULT zelvikEvent(tagMsgLevel, tagMsgClass, tagMsgOrigin, int32_t, BSTR, BSTR) override {
        ++count;
        return S_OK;
    }
    size_t count = 0;
};

// The oldest object has a sink; `passedOver` objects without one joined after it.
struct Objects {
    explicit Objects(size_t passedOver) {
        if (Failed(MakeObject<fakes::Zelvik>(&container)) || Failed(MakeObject<CountingSink>(&sink))) std::abort();
        for (size_t i = 0; i <= passedOver; ++i) {
            sources.push_back(std::make_shared<EventSource>(container.Get()));
            loggers.push_back(std::make_shared<ComLogger>(sources.back()));
            chain.Add(loggers.back());
        }
        uint32_t cookie = 0;
        if (Failed(sources.front()->Point().Advise(sink->Identity(), &cookie))) std::abort();
    }

    Ptr<Object<fakes::Zelvik>> container;
    Ptr<Object<CountingSink>> sink;
    std::vector<std::shared_ptr<EventSource>> sources;
    std::vector<std::shared_ptr<ComLogger>> loggers;
    NewestObjectSink chain;
};

const LogMessage kMessage{1, 2, 4, 7, "invoice-0001.xml", "Die Rechnung wurde gesendet."};

void Raise(benchmark::State& state, size_t passedOver) {
    Objects objects(passedOver);
    for (auto _ : state) objects.chain.Log(kMessage);
    if (objects.sink->count != static_cast<size_t>(state.iterations())) state.SkipWithError("a message was lost");
}

void BM_Ours(benchmark::State& state) { Raise(state, static_cast<size_t>(state.range(0))); }

void BM_Floor(benchmark::State& state) { Raise(state, 0); }

double Minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_Ours)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kNanosecond)->ComputeStatistics("min", Minimum);
BENCHMARK(BM_Floor)->Unit(benchmark::kNanosecond)->ComputeStatistics("min", Minimum);

}  // namespace

int main(int argc, char** argv) {
    benchsupport::AnswerHelp(argc, argv);
    benchsupport::InitializeForNoisyMachine(argc, argv);
    benchsupport::MinimumReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& times = reporter.times();
    auto floor = times.find("");
    if (floor == times.end() || !floor->second.count("BM_Floor")) return 0;
    const double floorTime = floor->second.at("BM_Floor");
    std::printf("\none message, minimum CPU time; floor (one object with a sink, none passed over) %.0f ns\n",
                floorTime);
    for (const char* passedOver : {"0", "100", "1000"}) {
        auto ours = times.find(passedOver);
        if (ours == times.end() || !ours->second.count("BM_Ours")) continue;
        const double time = ours->second.at("BM_Ours");
        const double objects = std::stod(passedOver);
        std::printf("%5s objects passed over: %12.0f ns, ratio %8.1fx", passedOver, time, time / floorTime);
        if (objects > 0) std::printf(", %.1f ns per object passed over", (time - floorTime) / objects);
        std::printf("\n");
    }
    return 0;
}
