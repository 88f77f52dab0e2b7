#pragma once
// Internal to the renderers: the checks every Render call makes before it
// touches an image. Not part of the library's public interface.

#include "zd_exceptions.h"

namespace ZiDezavo::render_detail {

// cInvalidOperationException when an image is missing or the two differ in
// size; cArgumentNullException when a cancel flag is missing.
template <typename Input, typename Output>
void CheckRenderCall(const Input* pInput, const Output* pOutput, const bool* pCancelRequest,
                     const bool* pCancelled) {
    if (pInput == nullptr) ZD_THROW(cInvalidOperationException, "Input image is not set.");
    if (pOutput == nullptr) ZD_THROW(cInvalidOperationException, "Output image is not set.");
    if (pInput->GetWidth() != pOutput->GetWidth())
        ZD_THROW(cInvalidOperationException,
                 "The input and output images do not have the same width.");
    if (pInput->GetHeight() != pOutput->GetHeight())
        ZD_THROW(cInvalidOperationException,
                 "The input and output images do not have the same height.");
    if (pCancelRequest == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCancelRequest cannot be null.");
    if (pCancelled == nullptr)
        ZD_THROW(cArgumentNullException, "Argument pCancelled cannot be null.");
}

}  // namespace ZiDezavo::render_detail
