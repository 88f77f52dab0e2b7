#pragma once
// Internal to the image utilities: the argument checks and the row access
// that their source files share. Not part of the library's public interface.

#include <cstdint>
#include <type_traits>

#include "zd_bitmaps.h"
#include "zd_exceptions.h"

namespace ZiDezavo::image_utils_detail {

// cArgumentNullException with pMessage when p is null.
inline void RequireNotNull(const void* p, const char* pMessage) {
    if (p == nullptr) ZD_THROW(cArgumentNullException, pMessage);
}

// cArgumentException with the width message, then the height one, when the
// two bitmaps differ in that side.
inline void RequireSameSize(const cBitmap* a, const cBitmap* b, const char* pWidthMessage,
                            const char* pHeightMessage) {
    if (a->fWidth != b->fWidth) ZD_THROW(cArgumentException, pWidthMessage);
    if (a->fHeight != b->fHeight) ZD_THROW(cArgumentException, pHeightMessage);
}

// Row r of the flat pixel array `base` of bitmap b (stride in bytes).
template <typename T>
T* RowOf(const cBitmap* b, T* base, int32_t r) {
    using Byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) +
                                static_cast<int64_t>(r) * b->fStride);
}

}  // namespace ZiDezavo::image_utils_detail
