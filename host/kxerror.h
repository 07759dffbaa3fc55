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
// past the end).
class KXBASE_API KxError_FileException : public KxError {
 public:
  KxError_FileException(Kxcore::ErrorStatus status, const KxString& fileName);
  ~KxError_FileException() override;
  const KxString& fileName() const;

 private:
  KxString m_fileName;
};
