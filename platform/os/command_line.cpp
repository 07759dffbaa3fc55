/*
 * Joins the three texts into one line in a single pass, with its full length reserved first.
 */
#include "platform/os/command_line.h"

std::u16string KxOs::loaderCommandLine(const KxString& executable, const KxString& sourcePath,
                                       const KxString& processIdText) {
  std::u16string line;
  // The 6 is four quotes and two spaces.
  line.reserve(size_t(executable.length() + sourcePath.length() + processIdText.length()) + 6);
  line += u'"';
  line += executable.kwszPtr();
  line += u"\" \"";
  line += sourcePath.kwszPtr();
  line += u"\" ";
  line += processIdText.kwszPtr();
  return line;
}
