// PNG files through libspng's encoder, row by row.
#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "platform/imaging/png_writer.h"
#include "platform/imaging/preview_cache.h"
#include "platform/kxbase/fault_injection.h"

namespace Vimg {

namespace {

// A new file beside target, ".NAME.kxpng-PID-RANDOM.tmp"; -1 with errno set
// when none can be made. A preview in the cache is the user's alone, as
// every file the module keeps for one user; any other file gets the mode
// the process gives new files.
int createTemporaryBeside(const std::string& target, std::string& temporary) {
  const mode_t mode = isInPreviewFolder(target) ? 0600 : 0666;
  const size_t nameStart = target.rfind('/') + 1;  // npos + 1 is 0
  const std::string folder = target.substr(0, nameStart);
  // Cut so that the whole stays within a file name's 255 bytes.
  const std::string name = target.substr(nameStart, 64);
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".kxpng-%ld-%08x%08x.tmp", long(::getpid()), unsigned(random()),
                  unsigned(random()));
    temporary = folder + "." + name + suffix;
    const int fd = kxrxTestFaultHere(KxFaults::kOpen)
                       ? (errno = EMFILE, -1)
                       : ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool syncFile(int fd) {
  int result;
  do {
    result = kxrxTestFaultHere(KxFaults::kSync) ? (errno = EIO, -1) : ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool renameInto(const std::string& from, const std::string& to) {
  if (kxrxTestFaultHere(KxFaults::kRename)) {
    errno = EIO;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

struct ColourType {
  uint8_t type;
  uint32_t channels;
};

ColourType colourTypeOf(PngRows::Layout layout) {
  switch (layout) {
    case PngRows::Layout::kRgba:
    case PngRows::Layout::kBgra: return {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4};
    case PngRows::Layout::kBgr: return {SPNG_COLOR_TYPE_TRUECOLOR, 3};
    case PngRows::Layout::kIndexed: break;
  }
  return {SPNG_COLOR_TYPE_INDEXED, 1};
}

// Where the encoder writes, and the system's error of the first write that
// failed: spng answers the calls after it with an error of its own.
struct Output {
  FILE* file;
  int error = 0;
};

int writeToFile(spng_ctx*, void* user, void* bytes, size_t length) {
  auto* output = static_cast<Output*>(user);
  if (kxrxTestFaultHere(KxFaults::kWrite))
    errno = ENOSPC;
  else if (std::fwrite(bytes, 1, length, output->file) == length)
    return 0;
  if (!output->error) output->error = errno;
  return SPNG_IO_ERROR;
}

// The spng error as a reason; 0 when there was none.
int encode(const PngRows& rows, PngPacking packing, Output& output) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return SPNG_EMEM;
  const ColourType colour = colourTypeOf(rows.layout);
  spng_ihdr header{rows.width, rows.height, uint8_t(rows.bitDepth), colour.type, 0, 0, 0};
  int status = spng_set_png_stream(ctx, writeToFile, &output);
  if (!status) status = spng_set_ihdr(ctx, &header);
  // Written while someone waits: a light level and one filter (each row
  // less the one above, palettes unfiltered) write a 1920 x 1920 photograph
  // in a ninth of the default's time, 6 % larger. Stored rows want no filter.
  const bool stored = packing == PngPacking::kStored;
  if (!status) status = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, stored ? 0 : 2);
  if (!status)
    status = spng_set_option(ctx, SPNG_FILTER_CHOICE,
                             stored || rows.layout == PngRows::Layout::kIndexed ? SPNG_DISABLE_FILTERING
                                                                                : SPNG_FILTER_CHOICE_UP);
  if (!status && rows.layout == PngRows::Layout::kIndexed) {
    spng_plte palette{1u << rows.bitDepth, {}};
    for (uint32_t i = 0; i < palette.n_entries; ++i)
      palette.entries[i] = {rows.palette[i].rgbRed, rows.palette[i].rgbGreen, rows.palette[i].rgbBlue, 0};
    status = spng_set_plte(ctx, &palette);
  }
  if (!status) status = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);

  const size_t rowBytes = (size_t(rows.width) * colour.channels * rows.bitDepth + 7) / 8;
  const bool swapRedBlue = rows.layout == PngRows::Layout::kBgr || rows.layout == PngRows::Layout::kBgra;
  std::vector<uint8_t> swapped(swapRedBlue ? rowBytes : 0);
  const uint8_t* row = rows.top;
  for (uint32_t y = 0; !status && y < rows.height; ++y, row += rows.step) {
    const uint8_t* out = row;
    if (swapRedBlue) {
      for (size_t x = 0; x < rowBytes; x += colour.channels) {
        std::memcpy(&swapped[x], row + x, colour.channels);
        std::swap(swapped[x], swapped[x + 2]);
      }
      out = swapped.data();
    }
    status = spng_encode_row(ctx, out, rowBytes);
    if (status == SPNG_EOI && y + 1 == rows.height) status = 0;
  }
  spng_ctx_free(ctx);
  return status;
}

}  // namespace

bool writePng(const PngRows& rows, const std::u16string& path, PngPacking packing) {
  const std::string target = KxString(path.c_str()).toUtf8();
  // Over an existing file every byte is on the disk before the rename, so
  // that a power loss leaves the old file or the new one, as a save does.
  struct stat existing;
  const bool replaces = ::lstat(target.c_str(), &existing) == 0;
  std::string temporary;
  const int fd = createTemporaryBeside(target, temporary);
  if (fd < 0) {
    kxrxSetLastFailure(Kxcore::eCantOpenFile, KxString::fromUtf8(std::strerror(errno)));
    return false;
  }
  FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, KxString::fromUtf8(std::strerror(errno)));
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  Output output{file};
  int status = encode(rows, packing, output);
  if (output.error) status = SPNG_IO_ERROR;
  int writeError = output.error ? output.error : errno;
  // The last buffered writes meet a full disk here.
  if (status == 0 && (std::fflush(file) != 0 || (replaces && !syncFile(::fileno(file))))) {
    status = SPNG_IO_ERROR;
    writeError = errno;
  }
  // A close reports what the writes met on a file server.
  bool closed = std::fclose(file) == 0;
  if (closed && kxrxTestFaultHere(KxFaults::kClose)) {
    closed = false;
    errno = EIO;
  }
  const int closeError = errno;
  if (status == 0 && closed) {
    if (renameInto(temporary, target)) return true;
    kxrxSetLastFailure(Kxcore::eCantOpenFile, KxString::fromUtf8(std::strerror(errno)));
  } else if (status == SPNG_IO_ERROR || status == 0) {
    kxrxSetLastFailure(Kxcore::eFileWriteError, KxString::fromUtf8(std::strerror(status ? writeError : closeError)));
  } else {
    kxrxSetLastFailure(status == SPNG_EMEM ? Kxcore::eOutOfMemory : Kxcore::eFileWriteError,
                       KxString::fromUtf8(spng_strerror(status)));
  }
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace Vimg
