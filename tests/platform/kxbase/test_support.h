#pragma once
#include <gtest/gtest.h>

#include <string>

#include "host/kxstring.h"
#include "host/rxobject.h"

// kxrx_abort, made testable: the installed handler throws this.
struct AbortCalled {
  std::string message;
};

// Installs the throwing abort handler for one test and restores the previous
// handler afterwards.
class ThrowingAbortHandler {
 public:
  ThrowingAbortHandler() : m_previous(kxrxSetAbortHandler(&raise)) {}
  ~ThrowingAbortHandler() { kxrxSetAbortHandler(m_previous); }
  ThrowingAbortHandler(const ThrowingAbortHandler&) = delete;
  ThrowingAbortHandler& operator=(const ThrowingAbortHandler&) = delete;

  static void raise(const char16_t* message) { throw AbortCalled{KxString(message).toUtf8()}; }

 private:
  KxRxAbortHandler m_previous;
};
