/*
 * Presents a copy of a byte string to minizip as a seekable read-only file. StreamOpen copies the
 * std::string whose address minizip passes as the file name into a MemoryStream. Read, tell and
 * seek work on that copy's position, and StreamClose deletes it. A seek past the end sets the bad
 * flag, which fails reads and tells and is reported by StreamError until a seek back within range
 * clears it.
 */
#include "compress/zip_stream.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace velnor::compress {

namespace {

struct MemoryStream {
    std::string bytes;
    uint64_t position = 0;
    bool bad = false;
};

MemoryStream* AsStream(voidpf stream) { return static_cast<MemoryStream*>(stream); }

}  // namespace

void FillStreamFileFunc(zlib_filefunc64_def* table) {
    table->zopen64_file = StreamOpen;
    table->zread_file = StreamRead;
    // No write callback: archives opened through this table are only read.
    table->zwrite_file = nullptr;
    table->ztell64_file = StreamTell;
    table->zseek64_file = StreamSeek;
    table->zclose_file = StreamClose;
    table->zerror_file = StreamError;
    table->opaque = nullptr;
}

voidpf ZCALLBACK StreamOpen(voidpf, const void* filename, int) {
    if (!filename) return nullptr;
    auto* stream = new MemoryStream;
    // The caller's bytes are copied here, so later changes to that string do not reach the
    // archive.
    stream->bytes = *static_cast<const std::string*>(filename);
    return stream;
}

uLong ZCALLBACK StreamRead(voidpf, voidpf stream, void* buffer, uLong size) {
    MemoryStream* s = AsStream(stream);
    if (!s || s->bad) return 0;
    if (s->position >= s->bytes.size()) return 0;
    const uint64_t available = s->bytes.size() - s->position;
    // Clamped to what remains: with 10000 bytes at position 5000, a request for 8192 copies 5000.
    const uint64_t count = size < available ? size : available;
    std::memcpy(buffer, s->bytes.data() + s->position, count);
    s->position += count;
    return static_cast<uLong>(count);
}

ZPOS64_T ZCALLBACK StreamTell(voidpf, voidpf stream) {
    MemoryStream* s = AsStream(stream);
    // All bits set is the error value minizip expects from tell.
    if (!s || s->bad) return static_cast<ZPOS64_T>(-1);
    return s->position;
}

long ZCALLBACK StreamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    MemoryStream* s = AsStream(stream);
    if (!s) return -1;
    uint64_t base;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
        case ZLIB_FILEFUNC_SEEK_CUR: base = s->position; break;
        case ZLIB_FILEFUNC_SEEK_END: base = s->bytes.size(); break;
        default: return -1;
    }
    // The offset is unsigned; a backward move arrives as its two's complement.
    s->position = base + offset;
    // A position equal to the size is allowed: it is the end of the file.
    if (s->position > s->bytes.size()) {
        s->bad = true;
        return -1;
    }
    s->bad = false;
    return 0;
}

int ZCALLBACK StreamClose(voidpf, voidpf stream) {
    // Deleting null is a no-op, so closing a stream that never opened returns 0.
    delete AsStream(stream);
    return 0;
}

int ZCALLBACK StreamError(voidpf, voidpf stream) {
    MemoryStream* s = AsStream(stream);
    return !s || s->bad ? -1 : 0;
}

}  // namespace velnor::compress
