#pragma once
// The host's fatal errors (kxrx_abort), made testable: while an AbortThrows
// lives, a fatal error throws AbortCalled instead of ending the program.
#include <string>

#include "host/kxstring.h"
#include "host/rxobject.h"

namespace kxtest {

struct AbortCalled {
  std::u16string message;
  std::string utf8() const { return KxString(message.c_str()).toUtf8(); }
};

class AbortThrows {
 public:
  AbortThrows() : m_previous(kxrxSetAbortHandler(&AbortThrows::handler)) {}
  ~AbortThrows() { kxrxSetAbortHandler(m_previous); }
  AbortThrows(const AbortThrows&) = delete;
  AbortThrows& operator=(const AbortThrows&) = delete;

 private:
  static void handler(const char16_t* message) { throw AbortCalled{message}; }
  KxRxAbortHandler m_previous;
};

}  // namespace kxtest
