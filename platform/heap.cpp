/*
 * Applies both malloc thresholds once per process: the function-local static's initializer runs
 * the two mallopt calls, and C++ runs that initializer only once.
 */
#include "platform/heap.h"

#include <malloc.h>

namespace platform {

namespace {
constexpr int kTrimThresholdBytes = 8 * 1024 * 1024;
constexpr int kMmapThresholdBytes = 4 * 1024 * 1024;
}  // namespace

void TuneHeapForDocuments() {
    static const bool done = [] {
        mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
        mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
        return true;
    }();
    (void)done;
}

}  // namespace platform
