#pragma once
// The in-memory file functions handed to minizip: the archive is read from a copy of the caller's
// bytes, never from disk.
#include <minizip/ioapi.h>

namespace velnor::compress {

// Fills the 64-bit table with the callbacks below; no opaque value, no write function. The
// "file name" that minizip passes to the open callback is the address of a std::string.
void FillStreamFileFunc(zlib_filefunc64_def* table);

voidpf ZCALLBACK StreamOpen(voidpf opaque, const void* filename, int mode);
uLong ZCALLBACK StreamRead(voidpf opaque, voidpf stream, void* buffer, uLong size);
ZPOS64_T ZCALLBACK StreamTell(voidpf opaque, voidpf stream);
long ZCALLBACK StreamSeek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
int ZCALLBACK StreamClose(voidpf opaque, voidpf stream);
int ZCALLBACK StreamError(voidpf opaque, voidpf stream);

}  // namespace velnor::compress
