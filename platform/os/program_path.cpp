#include <string>

#include "host/os.h"

// The longest path either system lets a program have.
KxString KxOs::programPath() {
  std::u16string buffer(32768, u'\0');
  return KxString(buffer.data(), int(moduleFileName(nullptr, buffer.data(), buffer.size())));
}

KxString KxOs::besideProgram(const char16_t* fileName) {
  const KxString program = programPath();
  return program.left(program.reverseFind(kPathSeparator) + 1) + fileName;
}
