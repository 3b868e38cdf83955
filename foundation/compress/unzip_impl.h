#pragma once
// The reader behind Unzip: the minizip archive handle, the walk over its entries and the sink that
// collects the extracted entries.
#include <cstdint>
#include <map>
#include <minizip/unzip.h>
#include <ostream>
#include <memory>
#include <streambuf>
#include <string>

#include "compress/unzip.h"

namespace velnor::compress {

// An output buffer that appends to a string it owns, so that an entry's text is built once.
class StringAppendBuffer : public std::streambuf {
public:
    std::string& Text() { return text_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;

private:
    std::string text_;
};

// Collects one extraction into the caller's map.
class ZipEntryCollector {
public:
    explicit ZipEntryCollector(std::map<std::string, std::string>* out) : out_(out) {}
    ZipEntryCollector(const ZipEntryCollector&) = delete;
    ZipEntryCollector& operator=(const ZipEntryCollector&) = delete;

    // Null for a directory, else a fresh stream for the entry's content, with room for the size
    // the entry declares, at most reserveLimit bytes.
    std::ostream* Begin(const unz_file_info64& info, const std::string& name, bool isDirectory,
                        uint64_t reserveLimit);
    // Moves the content of a file entry into the map under its name.
    void End();
    // Forgets the entry begun last without storing it.
    void Discard();

private:
    std::string name_;
    std::unique_ptr<StringAppendBuffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    std::map<std::string, std::string>* out_;
};

class UnzipImpl {
public:
    UnzipImpl() = default;
    ~UnzipImpl();
    UnzipImpl(const UnzipImpl&) = delete;
    UnzipImpl& operator=(const UnzipImpl&) = delete;

    void SetFlags(int flags) { flags_ = flags; }
    void SetLimits(const UnzipLimits& limits) { limits_ = limits; }
    void Open(const std::string& bytes);
    void ExtractAll(std::map<std::string, std::string>& out);
    void ExtractEntries(ZipEntryCollector& collector);
    // 0 when the current entry was extracted completely, else the library's error number.
    int ExtractCurrentFile(std::ostream& stream);

private:
    unzFile archive_ = nullptr;
    int flags_ = 0;
    UnzipLimits limits_;
    uint64_t inflated_ = 0;  // bytes inflated so far by this extraction
};

}  // namespace velnor::compress
