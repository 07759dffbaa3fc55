#pragma once
#include <exception>
#include <string>

#include "host/kxbase_api.h"
#include "host/kxcore.h"
#include "host/kxstring.h"

class KxRxClass;

// The host's exception: a status number and a message.
class KXBASE_API KxError : public std::exception {
 public:
  explicit KxError(Kxcore::ErrorStatus status);
  KxError(Kxcore::ErrorStatus status, const KxString& message);
  ~KxError() override;

  Kxcore::ErrorStatus code() const;
  const KxString& message() const;
  const char* what() const noexcept override;

 private:
  Kxcore::ErrorStatus m_status;
  KxString m_message;
  std::string m_what;
};

// An object was not of the class asked for.
class KXBASE_API KxError_NotThatKindOfClass : public KxError {
 public:
  KxError_NotThatKindOfClass(const KxRxClass* objectClass, const KxRxClass* wantedClass);
  ~KxError_NotThatKindOfClass() override;
  const KxRxClass* objectClass() const;
  const KxRxClass* wantedClass() const;

 private:
  const KxRxClass* m_objectClass;
  const KxRxClass* m_wantedClass;
};

// A file or stream operation failed; code() tells why (eEndOfFile: a read
// past the end). reason() is the system's word for it when the system gave
// one ("No such file or directory", "No space left on device"), else empty.
class KXBASE_API KxError_FileException : public KxError {
 public:
  KxError_FileException(Kxcore::ErrorStatus status, const KxString& fileName);
  KxError_FileException(Kxcore::ErrorStatus status, const KxString& fileName, const KxString& reason);
  ~KxError_FileException() override;
  const KxString& fileName() const;
  const KxString& reason() const;

 private:
  KxString m_fileName;
  KxString m_reason;
};

// Why the last operation of this thread that reports failure as an empty
// result or false (opening, reading, saving, converting) failed, the way the
// platform's last-error value works: operations set it where they fail and a
// host reads it right after such a result. status eOk: nothing was recorded.
struct KxFailure {
  Kxcore::ErrorStatus status = Kxcore::eOk;
  KxString reason;  // words for a person, without the file name
};
KXBASE_API void kxrxSetLastFailure(Kxcore::ErrorStatus status, const KxString& reason);
KXBASE_API void kxrxClearLastFailure();
KXBASE_API KxFailure kxrxLastFailure();
