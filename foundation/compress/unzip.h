#pragma once
// Extraction of a zip archive held in memory into a map from entry name to content.
#include <cstdint>
#include <map>
#include <string>

#include "common/exception.h"

namespace velnor::compress {

VELNOR_DECLARE_EXCEPTION(NoZipFileException, ::velnor::common::RuntimeException, "No valid Zip File exception");

// Flag bit 0: keep only the part of an entry name behind its last '/' or '\'.
inline constexpr int kFlagBaseNames = 1;

// What an archive may expand to before it is refused as a zip bomb.
struct UnzipLimits {
    uint64_t maxBytes = 256ull * 1024 * 1024;  // bytes actually inflated, over all entries
    uint64_t maxEntries = 10000;
};

class UnzipImpl;

class Unzip {
public:
    Unzip();
    ~Unzip();
    Unzip(const Unzip&) = delete;
    Unzip& operator=(const Unzip&) = delete;

    void SetFlags(int flags);
    void SetLimits(const UnzipLimits& limits);
    // Opens the archive over a copy of the bytes; NoZipFileException when they are no zip archive.
    void Open(const std::string& bytes);
    // Adds every file entry to out (a name already there gets the new content). Throws
    // NoZipFileException when an entry is corrupt (bad data or checksum) or the archive exceeds its
    // limits; the entries extracted before stay in out.
    void ExtractAll(std::map<std::string, std::string>& out);

private:
    UnzipImpl* impl_;
};

}  // namespace velnor::compress
