#pragma once
#include <string>

#include "host/kxstring.h"

namespace KxOs {

// The loader's command line in its Windows form: "EXECUTABLE" "PATH" PID.
// The executable's path is quoted too: unquoted, a folder with a space in
// its name would make Windows try the name up to the space first
// (C:\Program.exe). POSIX hands the arguments over separately but refuses
// the same lengths.
std::u16string loaderCommandLine(const KxString& executable, const KxString& sourcePath,
                                 const KxString& processIdText);

}  // namespace KxOs
