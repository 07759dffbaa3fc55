// The countdown that fails the n-th counted call, and what the host's file
// stream makes of the failures it injects: a failed read is no end of the
// data, and a failed close is reported by kxrxCloseStream.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/kxmemory.h"
#include "host/stream.h"
#include "platform/kxbase/fault_injection.h"
#include "tests/host_path.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class Faults : public ::testing::Test {
 protected:
  void TearDown() override { kxrxTestFailNthCall(0, 0); }
  kxtest::TempFolder m_folder{"kxraster_faults"};
};

TEST_F(Faults, OnlyTheNthCallOfTheArmedKindsFails) {
  kxrxTestFailNthCall(3, KxFaults::kMemory | KxFaults::kRead);
  void* blocks[4] = {};
  for (void*& block : blocks) block = kxrxAlloc(16);
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  EXPECT_TRUE(kxrxTestFailureInjected());
  EXPECT_EQ(kxrxTestCountedCalls(), 4u);
  // Writes are not armed: not counted.
  EXPECT_FALSE(kxrxTestFaultHere(KxFaults::kWrite));
  EXPECT_EQ(kxrxTestCountedCalls(), 4u);
  for (void* block : blocks) kxrxFree(block);

  // Reallocation counts as well; a failed one keeps the block.
  kxrxTestFailNthCall(1, KxFaults::kMemory);
  void* block = kxrxAlloc(8);
  EXPECT_EQ(block, nullptr);
  block = kxrxAlloc(8);
  ASSERT_NE(block, nullptr);
  kxrxTestFailNthCall(1, KxFaults::kMemory);
  EXPECT_EQ(kxrxRealloc(block, 64, 8), nullptr);
  kxrxTestFailNthCall(0, 0);
  EXPECT_FALSE(kxrxTestFailureInjected());
  void* grown = kxrxRealloc(block, 64, 8);
  EXPECT_NE(grown, nullptr);
  kxrxFree(grown);
}

TEST_F(Faults, AFailedReadOfAFileStreamIsAnErrorNotItsEnd) {
  // Larger than the stream's buffer, so that the file is read in several reads.
  const fs::path path = m_folder.file("data.bin");
  const Bytes bytes(300000, 0x5A);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  KxSmartPtr<KxRxStream> stream;
  kxrxSystemServices()->openFile(stream, kxtest::toKxString(path), KxRxSystemServices::kAccessRead,
                                 KxRxSystemServices::kShareDenyNo, KxRxSystemServices::kOpenExisting);
  Bytes read(bytes.size());
  stream->readBytes(read.data(), 1000);
  kxrxTestFailNthCall(1, KxFaults::kRead);
  try {
    stream->readBytes(read.data() + 1000, read.size() - 1000);
    ADD_FAILURE() << "the read succeeded";
  } catch (const KxError_FileException& error) {
    EXPECT_EQ(error.code(), Kxcore::eFileReadError);
    EXPECT_EQ(error.reason().toUtf8(), std::generic_category().message(EIO));
  }
  EXPECT_TRUE(kxrxTestFailureInjected());
}

TEST_F(Faults, AFailedCloseOfAWrittenFileIsReportedOnce) {
  const fs::path path = m_folder.file("out.bin");
  KxSmartPtr<KxRxStream> stream;
  kxrxSystemServices()->openFile(stream, kxtest::toKxString(path), KxRxSystemServices::kAccessWrite,
                                 KxRxSystemServices::kShareDenyNo, KxRxSystemServices::kCreateAlways);
  const Bytes bytes(100, 7);
  stream->writeBytes(bytes.data(), bytes.size());
  kxrxTestFailNthCall(1, KxFaults::kClose);
  try {
    kxrxCloseStream(*stream);
    ADD_FAILURE() << "the close succeeded";
  } catch (const KxError_FileException& error) {
    EXPECT_EQ(error.code(), Kxcore::eFileWriteError);
    EXPECT_EQ(error.reason().toUtf8(), std::generic_category().message(EIO));
  }
  // The file is closed and its bytes are written; closing again does nothing.
  EXPECT_NO_THROW(kxrxCloseStream(*stream));
  EXPECT_EQ(kxrxTestCountedCalls(), 1u);
  EXPECT_EQ(fs::file_size(path), bytes.size());
}

}  // namespace
