/*
 * Checks that CompareVersions orders version strings number by number, where a missing trailing
 * part counts as zero and leading zeros and surrounding whitespace do not matter, and that it
 * returns no order for empty, malformed or signed input.
 */
#include "version_compare.h"

#include <gtest/gtest.h>

#include <optional>

using velnor::zelvik::CompareVersions;

TEST(CompareVersions, ComparesNumbersPartByPart) {
    const struct {
        const char* a;
        const char* b;
        // Empty means the pair cannot be ordered; otherwise -1, 0 or 1 as a is earlier than, equal
        // to or later than b.
        std::optional<int> order;
    } cases[] = {
        {"201505201", "201505201", 0},
        {"201505201", "201505202", -1},
        {"201505201", "2015052010", -1},  // a longer build id is a later build
        {"201505201", "4.2.0", 1},        // byte-wise "2" < "4" would call this an update
        {"201505201", "99999999", 1},
        {"4.10.0", "4.2.25", 1},
        {"4.2.25", "4.2.25", 0},
        {"4.2", "4.2.0", 0},
        {"4.02", "4.2", 0},
        {"4.2.25", "4.2.3", 1},
        {"4.2.25", "5", -1},
        {" 4.2.25\r\n", "4.2.25", 0},
        {"99999999999999999999999", "99999999999999999999998", 1},  // beyond 64 bits
        {"", "1", std::nullopt},
        {"1", "", std::nullopt},
        {"4..2", "4.2", std::nullopt},
        {"4.2.", "4.2", std::nullopt},
        {"4.2-beta", "4.2", std::nullopt},
        {"abc", "201505201", std::nullopt},
        {"-1", "1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Only orderable pairs are also checked swapped, and swapping must negate the order:
        // "4.2.25" vs "5" gives -1, so "5" vs "4.2.25" must give 1.
        if (c.order) {
            EXPECT_EQ(CompareVersions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
        }
    }
}
