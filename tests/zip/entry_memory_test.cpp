// The extraction of one large entry must not hold its text twice. This binary counts the bytes
// that operator new hands out, so the peak of one extraction can be compared with its result.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "compress/unzip.h"
#include "support/test_support.h"

namespace {
// Sum of malloc_usable_size over every block still held, so it can exceed the sizes that were
// asked for.
std::atomic<long long> liveBytes{0};
// Highest value liveBytes has reached since the test last reset it.
std::atomic<long long> peakBytes{0};

void* Allocate(size_t size) {
    // Asks malloc for at least one byte, so a zero-size new still gets its own non-null pointer.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    // Adds the usable size, and Release subtracts the same figure for the same block, so the two
    // stay balanced.
    const long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = peakBytes.load();
    // Raises the peak only when now is higher. A failed exchange reloads peak, so a larger value
    // stored by another thread is kept.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void Release(void* p) {
    if (p == nullptr) return;
    liveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void* operator new(size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
// The array and nothrow forms also go through Allocate, and every delete goes through Release, so
// each allocation is counted.
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The size argument is ignored; Release reads the usable size from the block itself.
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

TEST(UnzipMemory, ALargeEntryIsHeldOnce) {
    // 48 MiB, the text "<a/>" written 12,582,912 times. Deflate shrinks it to a small archive.
    constexpr size_t kEntry = 48u << 20;
    testsupport::TempDir dir;
    const std::string zip = dir / "big.zip";
    auto made = testsupport::RunCommand(
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED); "
        "z.writestr(\"big.xsd\", b\"<a/>\" * (" + std::to_string(kEntry / 4) + ")); z.close()' " +
        testsupport::ShellQuote(zip));
    ASSERT_EQ(made.exitCode, 0);
    const std::string bytes = testsupport::ReadFileBytes(zip);

    velnor::compress::Unzip unzip;
    unzip.Open(bytes);
    std::map<std::string, std::string> out;
    const long long before = liveBytes.load();
    // The peak starts from the bytes held just before extraction, so the archive bytes and the
    // empty map are not counted.
    peakBytes = before;
    unzip.ExtractAll(out);
    ASSERT_EQ(out.at("big.xsd").size(), kEntry);
    // The limit is 60 MiB, kEntry plus a quarter. The result string alone is 48 MiB, and a second
    // full copy would reach at least 96 MiB.
    const long long extra = peakBytes.load() - before;
    // The entry's text plus buffers, not a second copy of it.
    EXPECT_LT(extra, static_cast<long long>(kEntry + kEntry / 4)) << "peak " << extra << " bytes for " << kEntry;
}
