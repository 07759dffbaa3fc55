#pragma once
#include <cstdint>

#include "host/kxbase_api.h"
#include "host/rxobject.h"

// A host byte stream. Virtual slots 7 to 17 in this order. Positions and
// lengths are in bytes from the start of the stream.
class KXBASE_API KxRxStream : public KxRxObject {
  KXRX_DECLARE_MEMBERS(KxRxStream);

 public:
  enum SeekOrigin : int { kSeekFromStart = 0, kSeekFromCurrent = 1, kSeekFromEnd = 2 };

  virtual KxString fileName() const = 0;                                  // 7
  virtual bool atEnd() const = 0;                                         // 8
  virtual uint64_t position() const = 0;                                  // 9
  virtual uint64_t dataLength() const = 0;                                // 10
  virtual void truncate() = 0;                                            // 11: cut at position
  virtual void flush() = 0;                                               // 12
  // Moves to offset from origin and returns the new position; a position
  // before the start throws KxError_FileException (eFileSeekError).
  virtual uint64_t seekTo(int64_t offset, int origin) = 0;                // 13
  // Reads one byte; at the end throws KxError_FileException (eEndOfFile).
  virtual uint8_t readByte() = 0;                                         // 14
  // Reads count bytes. When fewer remain, the remaining bytes are stored,
  // the stream ends up at its end, and KxError_FileException (eEndOfFile) is
  // thrown; buffer bytes past those read are left as they were. A read the
  // system fails (a bad disk) throws KxError_FileException (eFileReadError)
  // with the system's reason, here and in readByte.
  virtual void readBytes(void* buffer, uint64_t count) = 0;               // 15
  virtual void writeByte(uint8_t value) = 0;                              // 16
  // Writes count bytes at the position; failure throws KxError_FileException
  // (eFileWriteError) with the system's reason, such as a full disk.
  virtual void writeBytes(const void* buffer, uint64_t count) = 0;        // 17
};

// The host's system services. Slot 7 opens files.
class KXBASE_API KxRxSystemServices : public KxRxObject {
  KXRX_DECLARE_MEMBERS(KxRxSystemServices);

 public:
  enum : uint32_t {
    kAccessRead = 0x80000000u,
    kAccessWrite = 0x40000000u,
    kShareDenyNo = 0x40u,
    kCreateAlways = 2u,
    kOpenExisting = 3u,
  };

  // Opens a file as a counted stream into result. disposition 1 (create new)
  // needs the name free, kCreateAlways creates the file or empties it at
  // open (on Windows a file someone has mapped cannot be emptied and fails),
  // kOpenExisting needs the file, 4 (open always) creates or keeps it.
  // Reading takes regular files only; writing also takes a FIFO or a device
  // (a FIFO without a reader fails at open rather than waiting for one).
  // Failure throws KxError_FileException (eCantOpenFile) with the system's
  // reason; result is then empty.
  virtual void openFile(KxSmartPtr<KxRxStream>& result, const KxString& path,   // 7
                        uint32_t access, uint32_t share, uint32_t disposition);
};

KXBASE_API KxRxSystemServices* kxrxSystemServices();

// Writes out what a stream holds and, for a stream of openFile, closes its
// file, reporting what the system says of either (a full disk, a file server
// gone): failure throws KxError_FileException (eFileWriteError) with the
// system's reason. Releasing a stream closes it too, but cannot report. A
// closed file stream writes nothing more.
KXBASE_API void kxrxCloseStream(KxRxStream& stream);

// A counted in-memory stream, empty, or holding a copy of the given bytes.
KXBASE_API KxSmartPtr<KxRxStream> kxrxCreateMemoryStream();
KXBASE_API KxSmartPtr<KxRxStream> kxrxCreateMemoryStream(const void* bytes, uint64_t count);
