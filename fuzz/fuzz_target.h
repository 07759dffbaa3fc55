#pragma once
// What every target's entry does with its body's verdict ("" when every
// invariant holds, else the one that broke): a broken invariant aborts, so
// that the fuzzer keeps the input and the replay program fails.
#include <cstdio>
#include <cstdlib>
#include <string>

inline int abortIfBroken(const char* target, const std::string& broken) {
  if (broken.empty()) return 0;
  std::fprintf(stderr, "%s invariant broken: %s\n", target, broken.c_str());
  std::abort();
}
