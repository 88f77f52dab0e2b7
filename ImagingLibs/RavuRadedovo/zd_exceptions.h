// ZiDezavo engine exceptions.
//
// Every operation of the library reports a refused argument, an impossible
// operation or an exhausted allocation by throwing one of the four classes
// below, by value. They never leave the engine: its one outside caller
// catches std::bad_alloc and cOutOfMemoryException first, then any
// cException by reference, and turns them into return codes.
//
// Checks are made in a fixed order before anything is changed, so the first
// failing condition decides the exception. Messages name the argument or the
// condition, e.g. "Argument pWidth must be greater than zero.".
//
// Creating an engine object with operator new can also throw std::bad_alloc;
// the library does not turn that into cOutOfMemoryException.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ZiDezavo {

class cException : public std::runtime_error {
  public:
    // pMessage goes to std::runtime_error (a null message is taken as empty).
    // Each other text is copied when present; a null text leaves the field
    // empty. A copy that cannot be allocated also leaves its field empty.
    cException(const char* pType, const char* pDescription, const char* pMessage, int32_t pLine,
               const char* pFile, const char* pTimeStamp, const char* pFuncSig);
    ~cException() override;

    // All texts stay valid as long as this exception (or a copy) exists;
    // a missing text is returned as "".
    virtual const char* GetType() const;
    virtual const char* GetDescription() const;
    virtual const char* GetMessage() const;  // same text as what()
    virtual const char* GetFile() const;
    virtual const char* GetTimeStamp() const;
    virtual const char* GetFuncSig() const;
    virtual int32_t GetLine() const;

  protected:
    std::string fType;
    std::string fDescription;
    std::string fFuncSig;
    std::string fFile;
    std::string fTimeStamp;
    int32_t fLine;
};

// An argument is out of range or does not match the object.
class cArgumentException : public cException {
  public:
    cArgumentException(const char* pMessage, int32_t pLine, const char* pFile,
                       const char* pTimeStamp, const char* pFuncSig);
    ~cArgumentException() override;
};

// A pointer argument is null.
class cArgumentNullException : public cException {
  public:
    cArgumentNullException(const char* pMessage, int32_t pLine, const char* pFile,
                           const char* pTimeStamp, const char* pFuncSig);
    ~cArgumentNullException() override;
};

// The operation is not available for the object, or its state forbids it.
class cInvalidOperationException : public cException {
  public:
    cInvalidOperationException(const char* pMessage, int32_t pLine, const char* pFile,
                               const char* pTimeStamp, const char* pFuncSig);
    ~cInvalidOperationException() override;
};

// A pixel array or tile set cannot be allocated.
class cOutOfMemoryException : public cException {
  public:
    cOutOfMemoryException(const char* pMessage, int32_t pLine, const char* pFile,
                          const char* pTimeStamp, const char* pFuncSig);
    ~cOutOfMemoryException() override;
};

}  // namespace ZiDezavo

// Throws exception class `cls` with `msg` and the throw site's line, file,
// file time stamp and function signature.
#define ZD_THROW(cls, msg) \
    throw ::ZiDezavo::cls((msg), __LINE__, __FILE__, __TIMESTAMP__, __PRETTY_FUNCTION__)
