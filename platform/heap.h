#pragma once
// The process heap tuned the way Windows' heap behaves for a server of documents: freed memory
// stays with the process for the next document.

namespace platform {

// By default glibc hands memory back to the system once 128 KB lie free at the top of a heap and
// gives every block above 128 KB a mapping of its own, so the buffers of each invoice (tens to
// hundreds of kilobytes: texts, parsed trees, encrypted blocks) fault in fresh zeroed pages every
// time. This keeps up to 8 MB free per heap and serves blocks up to 4 MB from the heap. Call it
// first thing in main; later calls change nothing.
void TuneHeapForDocuments();

}  // namespace platform
