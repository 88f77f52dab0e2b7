/*
 * Keeps the details of a thrown error as text copies owned by the exception object, so they
 * outlive the buffers passed in. The message goes to std::runtime_error and the remaining texts to
 * string fields filled by one shared helper. The derived classes add no state: each passes a fixed
 * type name and description to the common base constructor.
 */
#include "zd_exceptions.h"

#include <new>

namespace ZiDezavo {

namespace {

// A text that cannot be copied leaves the field empty instead of failing the
// construction of the exception itself.
void CopyText(std::string& pField, const char* pText) {
    // Assigning a null pointer to a std::string is undefined, so null returns early and the field
    // keeps the empty value it was default-constructed with.
    if (pText == nullptr) return;
    try {
        pField = pText;
    } catch (const std::bad_alloc&) {
        // clear() allocates nothing, so the handler cannot throw again.
        pField.clear();
    }
}

}  // namespace

// std::runtime_error must not be given a null pointer either, hence the substitution of "" before
// the base is built.
cException::cException(const char* pType, const char* pDescription, const char* pMessage,
                       int32_t pLine, const char* pFile, const char* pTimeStamp,
                       const char* pFuncSig)
    : std::runtime_error(pMessage != nullptr ? pMessage : ""), fLine(pLine) {
    CopyText(fType, pType);
    CopyText(fDescription, pDescription);
    CopyText(fFuncSig, pFuncSig);
    CopyText(fFile, pFile);
    CopyText(fTimeStamp, pTimeStamp);
}

cException::~cException() = default;

const char* cException::GetType() const {
    return fType.c_str();
}
const char* cException::GetDescription() const {
    return fDescription.c_str();
}
// The message has no field of its own; the pointer comes from the std::runtime_error base and
// lives as long as it does.
const char* cException::GetMessage() const {
    return what();
}
const char* cException::GetFile() const {
    return fFile.c_str();
}
const char* cException::GetTimeStamp() const {
    return fTimeStamp.c_str();
}
const char* cException::GetFuncSig() const {
    return fFuncSig.c_str();
}
int32_t cException::GetLine() const {
    return fLine;
}

// The type name is a plain literal, not derived from the class, so renaming the class means
// changing both.
cArgumentException::cArgumentException(const char* pMessage, int32_t pLine, const char* pFile,
                                       const char* pTimeStamp, const char* pFuncSig)
    : cException("cArgumentException", "Invalid Argument Error", pMessage, pLine, pFile, pTimeStamp,
                 pFuncSig) {}
cArgumentException::~cArgumentException() = default;

cArgumentNullException::cArgumentNullException(const char* pMessage, int32_t pLine,
                                               const char* pFile, const char* pTimeStamp,
                                               const char* pFuncSig)
    : cException("cArgumentNullException", "Argument Null Error", pMessage, pLine, pFile,
                 pTimeStamp, pFuncSig) {}
cArgumentNullException::~cArgumentNullException() = default;

cInvalidOperationException::cInvalidOperationException(const char* pMessage, int32_t pLine,
                                                       const char* pFile, const char* pTimeStamp,
                                                       const char* pFuncSig)
    : cException("cInvalidOperationException", "Invalid Operation Error", pMessage, pLine, pFile,
                 pTimeStamp, pFuncSig) {}
cInvalidOperationException::~cInvalidOperationException() = default;

cOutOfMemoryException::cOutOfMemoryException(const char* pMessage, int32_t pLine, const char* pFile,
                                             const char* pTimeStamp, const char* pFuncSig)
    : cException("cOutOfMemoryException", "Out of Memory", pMessage, pLine, pFile, pTimeStamp,
                 pFuncSig) {}
cOutOfMemoryException::~cOutOfMemoryException() = default;

}  // namespace ZiDezavo
