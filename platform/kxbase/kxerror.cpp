/*
 * Builds the errors that carry a status, a message and a finished what() text, and keeps a record
 * of the last failure for each thread. The derived errors compose their message first and pass it
 * to the base constructor, which formats the text once. The failure record is separate: no
 * constructor here touches it, only the set and clear functions change it.
 */
#include "host/kxerror.h"

#include <string>

#include "host/rxobject.h"

namespace {

const char* statusName(Kxcore::ErrorStatus status) {
  // Without a default case, a compiler that checks enum switches can point out a status left
  // unnamed; such a value falls through to the plain word below.
  switch (status) {
    case Kxcore::eOk: return "eOk";
    case Kxcore::ePixelFormatNotConvertible: return "ePixelFormatNotConvertible";
    case Kxcore::ePaletteIndexOutOfRange: return "ePaletteIndexOutOfRange";
    case Kxcore::eNotApplicable: return "eNotApplicable";
    case Kxcore::eNotThatKindOfClass: return "eNotThatKindOfClass";
    case Kxcore::eOutOfMemory: return "eOutOfMemory";
    case Kxcore::eInvalidIndex: return "eInvalidIndex";
    case Kxcore::eEndOfFile: return "eEndOfFile";
    case Kxcore::eCantOpenFile: return "eCantOpenFile";
    case Kxcore::eFileWriteError: return "eFileWriteError";
    case Kxcore::eFileSeekError: return "eFileSeekError";
    case Kxcore::eInvalidImageData: return "eInvalidImageData";
    case Kxcore::eUnknownImageFormat: return "eUnknownImageFormat";
    case Kxcore::eImageTooLarge: return "eImageTooLarge";
    case Kxcore::eOverDecodedBytesLimit: return "eOverDecodedBytesLimit";
    case Kxcore::eFileReadError: return "eFileReadError";
  }
  return "status";
}

// An unlisted status 999 with the message "x" gives "status (999): x"; an empty message leaves out
// the colon.
std::string describe(Kxcore::ErrorStatus status, const KxString& message) {
  std::string text = statusName(status);
  text += " (" + std::to_string(int(status)) + ")";
  if (!message.isEmpty()) text += ": " + message.toUtf8();
  return text;
}

// A null class gets a placeholder, so the message can be built when either class is absent.
KxString classNameOf(const KxRxClass* cls) { return cls ? cls->name() : KxString(u"(no class)"); }

KxString notThatKindMessage(const KxRxClass* objectClass, const KxRxClass* wantedClass) {
  return classNameOf(objectClass) + KxString(u" is not a ") + classNameOf(wantedClass);
}

}  // namespace

KxError::KxError(Kxcore::ErrorStatus status) : KxError(status, KxString()) {}
KxError::KxError(Kxcore::ErrorStatus status, const KxString& message)
    : m_status(status), m_message(message), m_what(describe(status, message)) {}
KxError::~KxError() = default;
Kxcore::ErrorStatus KxError::code() const { return m_status; }
const KxString& KxError::message() const { return m_message; }
// The pointer leads into m_what, so it must not be used after the error object is gone.
const char* KxError::what() const noexcept { return m_what.c_str(); }

KxError_NotThatKindOfClass::KxError_NotThatKindOfClass(const KxRxClass* objectClass,
                                                       const KxRxClass* wantedClass)
    : KxError(Kxcore::eNotThatKindOfClass, notThatKindMessage(objectClass, wantedClass)),
      m_objectClass(objectClass),
      m_wantedClass(wantedClass) {}
KxError_NotThatKindOfClass::~KxError_NotThatKindOfClass() = default;
const KxRxClass* KxError_NotThatKindOfClass::objectClass() const { return m_objectClass; }
const KxRxClass* KxError_NotThatKindOfClass::wantedClass() const { return m_wantedClass; }

KxError_FileException::KxError_FileException(Kxcore::ErrorStatus status, const KxString& fileName)
    : KxError(status, fileName), m_fileName(fileName) {}
// "a.png" with the reason "denied" gives the message "a.png: denied"; an empty reason leaves the
// bare name. fileName() gives the name without the reason either way.
KxError_FileException::KxError_FileException(Kxcore::ErrorStatus status, const KxString& fileName,
                                             const KxString& reason)
    : KxError(status, reason.isEmpty() ? fileName : fileName + KxString(u": ") + reason),
      m_fileName(fileName),
      m_reason(reason) {}
KxError_FileException::~KxError_FileException() = default;
const KxString& KxError_FileException::fileName() const { return m_fileName; }
const KxString& KxError_FileException::reason() const { return m_reason; }

namespace {
// A failure recorded on a worker thread is not seen by the thread that started it.
thread_local KxFailure t_lastFailure;
}  // namespace

void kxrxSetLastFailure(Kxcore::ErrorStatus status, const KxString& reason) {
  t_lastFailure.status = status;
  t_lastFailure.reason = reason;
}
void kxrxClearLastFailure() { t_lastFailure = KxFailure(); }
// Returns a copy, which later failures on the thread leave unchanged.
KxFailure kxrxLastFailure() { return t_lastFailure; }
