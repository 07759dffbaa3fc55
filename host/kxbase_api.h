#pragma once
// Export control for the host base library. Everything the host base library
// shares with the module, the host program and the tests carries KXBASE_API,
// including the type information of the error classes thrown across it.
#if defined(_WIN32)
#  if defined(KXBASE_BUILD)
#    define KXBASE_API __declspec(dllexport)
#  else
#    define KXBASE_API __declspec(dllimport)
#  endif
#else
#  define KXBASE_API __attribute__((visibility("default")))
#endif
