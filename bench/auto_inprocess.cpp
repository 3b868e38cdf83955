// One Auto pass in this process, without the COM server: the engine the server would make, the
// HIN Client client, and the four steps in the order a pipeline request runs them, with an event
// sink that records each message's time. Run it in the environment of an installation (settings,
// HIN_CLIENT_INFO, registry folder), as bench/auto_run.py does.
//
//   bench_auto_inprocess
//
// Prints one line "event SECONDS LEVEL CLASS ORIGIN CODE" per message (seconds since the pass
// began), then "pass wall_s=W cpu_s=C" with the process's CPU time of the pass.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "client_config.h"
#include "bench_support.h"
#include "platform/heap.h"
#include "hin_client.h"
#include "step_semaphore.h"
#include "zelvik.h"
#include "zelvik_factory.h"
#include "zelvik_logger.h"

namespace {

using namespace velnor::zelvik;
using Clock = std::chrono::steady_clock;

struct Event {
    double seconds;
    int level, msgClass, origin, code;
};

class CountingSink : public IZelvikSystemLogger {
public:
    explicit CountingSink(Clock::time_point start) : start_(start) { events_.reserve(1 << 16); }
    void Log(LogMessage message) override {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::lock_guard lock(mutex_);
        events_.push_back({seconds, message.level, message.msgClass, message.origin, message.code});
    }
    std::vector<Event> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void Restart(Clock::time_point start) {
        std::lock_guard lock(mutex_);
        start_ = start;
        events_.clear();
    }

private:
    std::mutex mutex_;
    Clock::time_point start_;
    std::vector<Event> events_;
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = benchsupport::HelpRequested(argc, argv);
        std::fputs("usage: bench_auto_inprocess  (no arguments; in the environment of an installation)\n",
                   help ? stdout : stderr);
        return help ? 0 : 2;
    }
    platform::TuneHeapForDocuments();  // as the server does
    auto security = std::make_shared<HinClient>();
    auto engine = ZelvikFactory().GetInstance();
    if (!engine) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    engine->SetSecurityClient(security);
    engine->GetClientConfig()->SetArchive(true);
    auto sink = std::make_shared<CountingSink>(Clock::now());
    engine->GetLogger()->SetEventSink(sink);

    auto semaphore = engine->GetStepSemaphore();
    if (!semaphore || !semaphore->IsGreen()) {
        std::fprintf(stderr, "another request is running\n");
        return 1;
    }
    CancelRequested = false;
    SetSingleFile(false, "");
    PipelineMode = true;
    const auto start = Clock::now();
    sink->Restart(start);
    const double cpuStart = CpuSeconds();
    engine->Read();
    engine->Validate();
    engine->Transform();
    engine->Send();
    const double cpu = CpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    semaphore->SetGreen();
    PipelineMode = false;

    for (const Event& e : sink->Events())
        std::printf("event %.6f %d %d %d %d\n", e.seconds, e.level, e.msgClass, e.origin, e.code);
    std::printf("pass wall_s=%.3f cpu_s=%.3f\n", wall, cpu);
    return 0;
}
