// Large buffers ask for huge pages before they are first written: with
// 4 KiB pages, the first writes to a fresh 24 MP buffer cost a page fault
// every 4 KiB, which costs more than the work done in it. Only the whole
// 2 MiB pages inside the buffer are asked for; smaller buffers are left
// alone (the C library serves them again from memory it keeps, already
// mapped). A hint only: the kernel may give small pages all the same, and
// the contents are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace tv {

inline void adviseHugePages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr size_t kHugeFrom = size_t(32) << 20;
    constexpr uintptr_t kPage = uintptr_t(2) << 20;
    if (!data || bytes < kHugeFrom) return;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tv
