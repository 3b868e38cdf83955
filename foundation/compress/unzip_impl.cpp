/*
 * Extracts a zip archive held in memory into a name-to-content map, with caps on entry count and
 * inflated bytes. Open hands minizip the in-memory file functions, which copy the caller's bytes.
 * ExtractEntries walks the entries in archive order. For each file it asks ZipEntryCollector for a
 * stream, ExtractCurrentFile inflates into it, and End moves the text into the map. inflated_
 * counts bytes over the whole extraction, so the size cap covers all entries together, not each
 * one.
 */
#include "compress/unzip_impl.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "common/path_separator.h"
#include "compress/zip_stream.h"
#include "log/log.h"

namespace velnor::compress {

namespace {

constexpr size_t kReadBufferSize = 8192;
constexpr size_t kNameBufferSize = 256;
// Our own result when an entry would take the archive past its size limit.
constexpr int kSizeLimitExceeded = -1000;

std::string BaseName(const std::string& name) {
    const size_t last = name.find_last_of("/\\");
    return last == std::string::npos ? name : name.substr(last + 1);
}

[[noreturn]] void ThrowCorrupt() { throw NoZipFileException("Corrupt zip file content", 0); }

}  // namespace

StringAppendBuffer::int_type StringAppendBuffer::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
}

std::streamsize StringAppendBuffer::xsputn(const char* bytes, std::streamsize count) {
    text_.append(bytes, static_cast<size_t>(count));
    return count;
}

std::ostream* ZipEntryCollector::Begin(const unz_file_info64& info, const std::string& name, bool isDirectory,
                                       uint64_t reserveLimit) {
    // Drops any entry left unfinished by a previous Begin, so a stale buffer never reaches End.
    Discard();
    if (isDirectory) return nullptr;
    name_ = name;
    buffer_ = std::make_unique<StringAppendBuffer>();
    // The declared size saves the regrowth (and its second copy) of a large entry; it is only a
    // hint from the archive, bounded by what the limits still allow.
    buffer_->Text().reserve(static_cast<size_t>(std::min<uint64_t>(info.uncompressed_size, reserveLimit)));
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    return stream_.get();
}

void ZipEntryCollector::End() {
    // Begin returned null for a directory, so no buffer exists and nothing is stored for it.
    if (!buffer_) return;
    std::string& text = buffer_->Text();
    // A header that declared far more than the entry held gives the room back.
    if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
    (*out_)[name_] = std::move(text);
    Discard();
}

void ZipEntryCollector::Discard() {
    stream_.reset();
    buffer_.reset();
}

UnzipImpl::~UnzipImpl() {
    if (archive_) unzClose(archive_);
}

void UnzipImpl::Open(const std::string& bytes) {
    zlib_filefunc64_def table{};
    FillStreamFileFunc(&table);
    // Closes a previously opened archive first so its handle is not leaked; if the new open fails,
    // archive_ stays null.
    if (archive_) {
        unzClose(archive_);
        archive_ = nullptr;
    }
    // The address of bytes is the "file name" StreamOpen copies from, so the caller's string need
    // not outlive Open.
    archive_ = unzOpen2_64(&bytes, &table);
    if (!archive_) throw NoZipFileException("No valid zip file content", 0);
}

void UnzipImpl::ExtractAll(std::map<std::string, std::string>& out) {
    ZipEntryCollector collector(&out);
    ExtractEntries(collector);
}

void UnzipImpl::ExtractEntries(ZipEntryCollector& collector) {
    if (!archive_) throw NoZipFileException("No valid zip file content", 0);
    // Reset so that each ExtractAll call gets the full byte budget.
    inflated_ = 0;
    unz_global_info64 global{};
    int err = unzGetGlobalInfo64(archive_, &global);
    if (err != UNZ_OK) {
        VLOGF(velnor::log::kError, "[Unzip][error %d with zipfile in unzGetGlobalInfo]", err);
        ThrowCorrupt();
    }
    // Checked against the central directory's count before anything is inflated.
    if (global.number_entry > limits_.maxEntries)
        throw NoZipFileException("Zip file holds too many entries", std::to_string(global.number_entry), 0);
    if (global.number_entry == 0) return;
    err = unzGoToFirstFile(archive_);
    if (err != UNZ_OK) {
        VLOGF(velnor::log::kError, "[Unzip][error %d with zipfile in unzGoToFirstFile]", err);
        ThrowCorrupt();
    }

    for (uint64_t i = 0; i < global.number_entry; ++i) {
        unz_file_info64 info{};
        char nameBuffer[kNameBufferSize] = {};
        // Passing one less than the zeroed buffer keeps its last byte zero, so a name of 255 bytes
        // or more is cut but still terminated.
        err = unzGetCurrentFileInfo64(archive_, &info, nameBuffer, kNameBufferSize - 1, nullptr, 0, nullptr, 0);
        if (err != UNZ_OK) {
            VLOGF(velnor::log::kError, "[Unzip][error %d with zipfile in unzGetCurrentFileInfo]", err);
            ThrowCorrupt();
        }
        const std::string name(nameBuffer);
        // Judged on the full name before BaseName, so "dir/" counts as a directory even though its
        // base name is empty.
        const bool isDirectory = name.empty() || common::IsPathSeparator(name.back());
        const std::string useName = (flags_ & kFlagBaseNames) ? BaseName(name) : name;

        std::ostream* stream = collector.Begin(info, useName, isDirectory,
                                               limits_.maxBytes > inflated_ ? limits_.maxBytes - inflated_ : 0);
        if (stream) {
            const int result = ExtractCurrentFile(*stream);
            if (result != UNZ_OK) {
                // The partial content of the failed entry is dropped; entries stored earlier stay
                // in the map.
                collector.Discard();
                if (result == kSizeLimitExceeded)
                    throw NoZipFileException("Zip file content exceeds the size limit",
                                             std::to_string(limits_.maxBytes) + " bytes", 0);
                ThrowCorrupt();
            }
        }
        collector.End();

        // No move after the last entry, where minizip would report the end of the list instead of
        // success.
        if (i + 1 < global.number_entry) {
            err = unzGoToNextFile(archive_);
            if (err != UNZ_OK) {
                VLOGF(velnor::log::kError, "[Unzip][error %d with zipfile in unzGoToNextFile]", err);
                ThrowCorrupt();
            }
        }
    }
}

int UnzipImpl::ExtractCurrentFile(std::ostream& stream) {
    // A failed allocation becomes a library error code, which ExtractEntries turns into the
    // corrupt-content exception.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadBufferSize]);
    if (!buffer) {
        VLOGF(velnor::log::kError, "[Unzip][Error allocating memory]");
        return UNZ_INTERNALERROR;
    }
    int err = unzOpenCurrentFilePassword(archive_, nullptr);
    if (err != UNZ_OK) VLOGF(velnor::log::kError, "[Unzip][error %d with zipfile in unzOpenCurrentFilePassword]", err);

    int result;
    do {
        // Returns the byte count read, 0 at the end of the entry, or a negative error.
        result = unzReadCurrentFile(archive_, buffer.get(), kReadBufferSize);
        if (result < 0) {
            VLOGF(velnor::log::kError, "[Unzip][error %d with zipfile in unzReadCurrentFile]", result);
            break;
        }
        inflated_ += static_cast<uint64_t>(result);
        // Checked before writing, so bytes past the limit never reach the stream: with maxBytes
        // 100 and 96 inflated, an 8-byte read gives 104 and stops.
        if (inflated_ > limits_.maxBytes) {
            result = kSizeLimitExceeded;
            break;
        }
        stream.write(buffer.get(), result);
    } while (result > 0);

    if (result != 0) {
        // On an earlier error the close result is ignored, so the first error is the one reported.
        unzCloseCurrentFile(archive_);
    } else {
        // After a full read, minizip's close reports a checksum mismatch, which makes the entry
        // fail here.
        result = unzCloseCurrentFile(archive_);
        if (result != UNZ_OK) VLOGF(velnor::log::kError, "[Unzip][error %d with zipfile in unzCloseCurrentFile]", result);
    }
    return result;
}

// Unzip owns its UnzipImpl alone: it is created here and deleted in the destructor, and copying is
// disabled.
Unzip::Unzip() : impl_(new UnzipImpl) {}

Unzip::~Unzip() { delete impl_; }

void Unzip::SetFlags(int flags) { impl_->SetFlags(flags); }

void Unzip::SetLimits(const UnzipLimits& limits) { impl_->SetLimits(limits); }

void Unzip::Open(const std::string& bytes) { impl_->Open(bytes); }

void Unzip::ExtractAll(std::map<std::string, std::string>& out) { impl_->ExtractAll(out); }

}  // namespace velnor::compress
