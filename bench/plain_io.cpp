// The floor for bench/process_runs.py: reading a file and writing its bytes
// out with plain read() and write(), in a process of its own, into fresh
// memory of the kind the module's images get.
//
//   plain_io read FILE       read FILE into memory
//   plain_io copy IN OUT     read IN into memory, write it to OUT (created or
//                            truncated)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/kxmemory.h"

namespace {

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "plain_io: %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (!((command == "read" && argc == 3) || (command == "copy" && argc == 4))) {
    std::fprintf(stderr, "usage: plain_io read FILE | plain_io copy IN OUT\n");
    return 2;
  }
  const int in = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (in < 0 || fstat(in, &info) != 0) return fail("cannot open", argv[2]);
  const auto size = size_t(info.st_size);
  auto* buffer = static_cast<uint8_t*>(kxrxAlloc(size));
  if (!buffer) return fail("no memory for", argv[2]);
  for (size_t done = 0; done < size;) {
    const ssize_t got = read(in, buffer + done, size - done);
    if (got <= 0) return fail("cannot read", argv[2]);
    done += size_t(got);
  }
  close(in);
  if (command == "copy") {
    const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("cannot create", argv[3]);
    for (size_t done = 0; done < size;) {
      const ssize_t put = write(out, buffer + done, size - done);
      if (put <= 0) return fail("cannot write", argv[3]);
      done += size_t(put);
    }
    if (close(out) != 0) return fail("cannot write", argv[3]);
  }
  kxrxFree(buffer);
  return 0;
}
