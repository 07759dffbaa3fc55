/*
 * Checks that file and memory streams behave alike through the common stream interface, and then
 * what is particular to files, memory streams and the system services. AnyStream runs its tests
 * once for each StreamKind, starting with an empty stream open for reading and writing. The
 * FileStreamTest cases open real files and compare what the stream reports with what the file
 * system shows, which makes buffering, dispositions and access rights visible. Failures arrive as
 * KxError_FileException, and fileErrorOf turns them into a status to compare. A file stream writes
 * out its buffered bytes at the latest when its last reference goes, so scopes and temporaries
 * decide when a file is complete.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "host/kx_smart_ptr.h"
#include "host/stream.h"
#include "tests/host_path.h"
#include "tests/support/temp_folder.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// i * 131 alone repeats every 256 bytes; mixing in i >> 9 changes the sequence from one 512-byte
// block to the next, so data from a wrong block shows up. With seed 0, byte 0 is 0 and byte 512 is
// 1.
Bytes pattern(size_t count, unsigned seed = 0) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t((i * 131 + seed) ^ (i >> 9));
  return bytes;
}

// Moves the stream: it starts from the beginning whatever the position was, and leaves the
// position at the end. It asks for exactly dataLength() bytes, so a length reported too large
// would surface as an exception.
Bytes readAll(KxRxStream& stream) {
  stream.seekTo(0, KxRxStream::kSeekFromStart);
  Bytes bytes(size_t(stream.dataLength()));
  stream.readBytes(bytes.data(), bytes.size());
  return bytes;
}

// Returns eOk when the action does not throw. Only file exceptions are caught; another type passes
// through and fails the test.
template <class F>
Kxcore::ErrorStatus fileErrorOf(F&& action) {
  try {
    action();
  } catch (const KxError_FileException& error) {
    return error.code();
  }
  return Kxcore::eOk;
}

using kxtest::TempFolder;

// A failed open throws, so callers can use the result at once. In openFile(...)->writeBytes(...)
// the temporary pointer is the only owner, and the file is flushed and closed at the end of that
// statement.
KxSmartPtr<KxRxStream> openFile(const KxString& path, uint32_t access, uint32_t disposition) {
  KxSmartPtr<KxRxStream> stream;
  kxrxSystemServices()->openFile(stream, path, access, KxRxSystemServices::kShareDenyNo, disposition);
  return stream;
}

// The temporary ofstream closes at the end of the statement, so the bytes are in the file when
// this returns.
void writeFile(const fs::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

constexpr uint32_t kReadWrite = KxRxSystemServices::kAccessRead | KxRxSystemServices::kAccessWrite;

// ---------------------------------------------------------------- every kind of stream

struct StreamKind {
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  // Makes a new, empty stream. The folder is for kinds that need a file; the memory kind ignores
  // it.
  std::function<KxSmartPtr<KxRxStream>(const TempFolder&)> make;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const StreamKind& kind, std::ostream* os) { *os << kind.name; }

class AnyStream : public testing::TestWithParam<StreamKind> {
 protected:
  void SetUp() override {
    stream = GetParam().make(folder);
    // A fatal failure in SetUp keeps the test body from running, so the tests use stream without
    // checking it.
    ASSERT_FALSE(stream.isNull());
  }
  void write(const Bytes& bytes) { stream->writeBytes(bytes.data(), bytes.size()); }

  // Declared before stream and so destroyed after it: the file is closed while the folder object
  // still exists.
  TempFolder folder{"kxbase-stream"};
  KxSmartPtr<KxRxStream> stream;
};

TEST_P(AnyStream, IsCountedOnce) { EXPECT_EQ(kxrxNumRefs(stream.get()), 1); }

TEST_P(AnyStream, SeekPositionLengthAndEnd) {
  const Bytes data = pattern(100);
  // An empty stream is at its end before anything is read.
  EXPECT_TRUE(stream->atEnd());
  write(data);
  EXPECT_EQ(stream->position(), 100u);
  EXPECT_EQ(stream->dataLength(), 100u);
  EXPECT_TRUE(stream->atEnd());
  EXPECT_EQ(stream->seekTo(10, KxRxStream::kSeekFromStart), 10u);
  EXPECT_FALSE(stream->atEnd());
  EXPECT_EQ(stream->readByte(), data[10]);
  // The byte just read moved the position from 10 to 11, and 11 + 5 is 16.
  EXPECT_EQ(stream->seekTo(5, KxRxStream::kSeekFromCurrent), 16u);
  uint8_t four[4];
  stream->readBytes(four, 4);
  EXPECT_EQ(Bytes(four, four + 4), Bytes(data.begin() + 16, data.begin() + 20));
  EXPECT_EQ(stream->seekTo(-10, KxRxStream::kSeekFromEnd), 90u);
  uint8_t ten[10];
  stream->readBytes(ten, 10);
  EXPECT_EQ(Bytes(ten, ten + 10), Bytes(data.begin() + 90, data.end()));
  EXPECT_TRUE(stream->atEnd());
  // Seeking past the end is allowed and reports the position asked for, here 50 bytes beyond the
  // data.
  EXPECT_EQ(stream->seekTo(150, KxRxStream::kSeekFromStart), 150u);
  EXPECT_TRUE(stream->atEnd());
}

TEST_P(AnyStream, SeekBeforeTheStartFails) {
  write(pattern(8));
  stream->seekTo(3, KxRxStream::kSeekFromStart);
  // With 8 bytes and position 3, the first three targets all come to -1: 0 - 1, 3 - 4 and 8 - 9.
  // INT64_MIN lands far below zero, 8 + INT64_MAX does not fit a signed 64-bit value, and 7 is not
  // a seek origin.
  EXPECT_EQ(fileErrorOf([&] { stream->seekTo(-1, KxRxStream::kSeekFromStart); }), Kxcore::eFileSeekError);
  EXPECT_EQ(fileErrorOf([&] { stream->seekTo(-4, KxRxStream::kSeekFromCurrent); }), Kxcore::eFileSeekError);
  EXPECT_EQ(fileErrorOf([&] { stream->seekTo(-9, KxRxStream::kSeekFromEnd); }), Kxcore::eFileSeekError);
  EXPECT_EQ(fileErrorOf([&] { stream->seekTo(INT64_MIN, KxRxStream::kSeekFromEnd); }), Kxcore::eFileSeekError);
  EXPECT_EQ(fileErrorOf([&] { stream->seekTo(INT64_MAX, KxRxStream::kSeekFromEnd); }), Kxcore::eFileSeekError);
  EXPECT_EQ(fileErrorOf([&] { stream->seekTo(0, 7); }), Kxcore::eFileSeekError);
  // A failed seek leaves the position alone. Going back exactly 3 to 0 is then still valid.
  EXPECT_EQ(stream->position(), 3u);
  EXPECT_EQ(stream->seekTo(-3, KxRxStream::kSeekFromCurrent), 0u);
}

TEST_P(AnyStream, ReadPastTheEndStoresWhatRemains) {
  const Bytes data = pattern(10);
  write(data);
  stream->seekTo(6, KxRxStream::kSeekFromStart);
  // The 0xEE filler shows which bytes a read stored: only 4 of the 8 asked for remain, so the
  // other 4 must keep it.
  Bytes buffer(8, 0xEE);
  EXPECT_EQ(fileErrorOf([&] { stream->readBytes(buffer.data(), buffer.size()); }), Kxcore::eEndOfFile);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Bytes(data.begin() + 6, data.end()));
  EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.end()), Bytes(4, 0xEE));
  // The short read throws, yet it still consumes the bytes it stored.
  EXPECT_EQ(stream->position(), 10u);
  EXPECT_TRUE(stream->atEnd());
  EXPECT_EQ(fileErrorOf([&] { stream->readByte(); }), Kxcore::eEndOfFile);
  EXPECT_EQ(fileErrorOf([&] { stream->readBytes(buffer.data(), 1); }), Kxcore::eEndOfFile);
  // Reading nothing at the end is no error; an exception here would fail the test.
  stream->readBytes(buffer.data(), 0);
}

// Far past the end, where a file system refuses to seek, a read still meets
// the end of the data, the status readers recover from.
TEST_P(AnyStream, ReadFarPastTheEndIsTheEndOfTheData) {
  write(pattern(10));
  // The target is 10 + INT64_MAX - 65 = INT64_MAX - 55, so even the end of the 46-byte read still
  // fits a signed 64-bit value.
  const uint64_t far = stream->seekTo(INT64_MAX - 65, KxRxStream::kSeekFromEnd);
  Bytes buffer(46, 0xEE);
  EXPECT_EQ(fileErrorOf([&] { stream->readBytes(buffer.data(), buffer.size()); }), Kxcore::eEndOfFile);
  EXPECT_EQ(fileErrorOf([&] { stream->readByte(); }), Kxcore::eEndOfFile);
  EXPECT_EQ(buffer, Bytes(46, 0xEE));
  // Nothing was stored, so the position stays where the seek put it.
  EXPECT_EQ(stream->position(), far);
}

TEST_P(AnyStream, WritingPastTheEndFillsTheGapWithZeros) {
  write({1, 2});
  // Bytes 2 to 5 are never written and have to read as zeros; the byte written at 6 makes the
  // length 7.
  stream->seekTo(6, KxRxStream::kSeekFromStart);
  stream->writeByte(9);
  EXPECT_EQ(stream->dataLength(), 7u);
  EXPECT_EQ(readAll(*stream), (Bytes{1, 2, 0, 0, 0, 0, 9}));
}

TEST_P(AnyStream, OverwriteAfterReadingAndTruncate) {
  write(pattern(20));
  Bytes expected = pattern(20);
  stream->seekTo(5, KxRxStream::kSeekFromStart);
  stream->readByte();
  stream->readByte();
  // Two bytes were read from here already, and a file stream may have read ahead further. The
  // write must still land at 5, and the next read must continue at 8.
  stream->seekTo(5, KxRxStream::kSeekFromStart);
  write({0xAA, 0xBB, 0xCC});
  expected[5] = 0xAA;
  expected[6] = 0xBB;
  expected[7] = 0xCC;
  EXPECT_EQ(stream->readByte(), expected[8]);
  EXPECT_EQ(readAll(*stream), expected);
  stream->seekTo(8, KxRxStream::kSeekFromStart);
  // Cuts at the current position, so bytes 0 to 7 stay.
  stream->truncate();
  EXPECT_EQ(stream->dataLength(), 8u);
  EXPECT_TRUE(stream->atEnd());
  EXPECT_EQ(readAll(*stream), Bytes(expected.begin(), expected.begin() + 8));
}

TEST_P(AnyStream, LargeTransfersMixWithSmallOnes) {
  // The sizes mix transfers of one byte, 100 bytes and several hundred thousand, so that small and
  // large ones follow each other directly on the same stream.
  const Bytes data = pattern(700001, 7);
  write(Bytes(data.begin(), data.begin() + 100));
  stream->writeBytes(data.data() + 100, data.size() - 100);
  stream->flush();
  EXPECT_EQ(stream->dataLength(), data.size());
  stream->seekTo(3, KxRxStream::kSeekFromStart);
  EXPECT_EQ(stream->readByte(), data[3]);
  // Starts at 4, after the single byte, and ends at 500004; one more byte moves on to 500005.
  Bytes middle(500000);
  stream->readBytes(middle.data(), middle.size());
  EXPECT_EQ(middle, Bytes(data.begin() + 4, data.begin() + 500004));
  EXPECT_EQ(stream->readByte(), data[500004]);
  // Asks for 10 bytes more than the 199996 that are left. The read throws, but the remainder must
  // be complete and the last 10 bytes untouched.
  Bytes rest(data.size() - 500005 + 10, 0x5A);
  EXPECT_EQ(fileErrorOf([&] { stream->readBytes(rest.data(), rest.size()); }), Kxcore::eEndOfFile);
  EXPECT_EQ(Bytes(rest.begin(), rest.end() - 10), Bytes(data.begin() + 500005, data.end()));
  EXPECT_EQ(Bytes(rest.end() - 10, rest.end()), Bytes(10, 0x5A));
}

// Bytes still in the write buffer are part of what a read past it returns.
TEST_P(AnyStream, LargeReadAfterASmallWriteSeesTheWrittenBytes) {
  Bytes expected = pattern(300000, 5);
  write(expected);
  stream->seekTo(1000, KxRxStream::kSeekFromStart);
  const Bytes small = pattern(3000, 77);
  // Overwrites bytes 1000 to 3999, which the read from 10 to 200009 then covers without a flush in
  // between.
  write(small);
  std::copy(small.begin(), small.end(), expected.begin() + 1000);
  stream->seekTo(10, KxRxStream::kSeekFromStart);
  Bytes back(200000);
  stream->readBytes(back.data(), back.size());
  EXPECT_TRUE(back == Bytes(expected.begin() + 10, expected.begin() + 200010));
  EXPECT_EQ(readAll(*stream), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AnyStream,
    testing::Values(StreamKind{"file",
                               [](const TempFolder& folder) {
                                 // Needs both access rights, as the shared tests write and then
                                 // read on the same stream.
                                 return openFile(kxtest::toKxString(folder.file("any.bin")), kReadWrite,
                                                 KxRxSystemServices::kCreateAlways);
                               }},
                    StreamKind{"memory", [](const TempFolder&) { return kxrxCreateMemoryStream(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- files

class FileStreamTest : public testing::Test {
 protected:
  TempFolder folder{"kxbase-stream"};
};

TEST_F(FileStreamTest, WrittenBytesReachTheFileAndReadBack) {
  // The name has a space and characters of two and three bytes in UTF-8, so it also checks the
  // path conversion.
  const fs::path file = folder.file("Bild \xC3\xA4\xE2\x82\xAC.bin");
  const KxString path = kxtest::toKxString(file);
  const Bytes data = pattern(1000);
  {
    KxSmartPtr<KxRxStream> out = openFile(path, KxRxSystemServices::kAccessWrite, KxRxSystemServices::kCreateAlways);
    EXPECT_TRUE(out->fileName() == path);
    out->writeBytes(data.data(), data.size());
    // Not yet written, yet counted.
    EXPECT_EQ(out->dataLength(), 1000u);
    // The 1000 bytes are still in the stream's buffer, so the file system sees none of them until
    // the flush.
    EXPECT_EQ(fs::file_size(file), 0u);
    out->flush();
    EXPECT_EQ(fs::file_size(file), 1000u);
    // Left unflushed on purpose of the check below: the destructor has to write it, giving 1001
    // bytes.
    out->writeByte(42);
  }  // flushed on destruction
  ASSERT_EQ(fs::file_size(file), 1001u);
  KxSmartPtr<KxRxStream> in = openFile(path, KxRxSystemServices::kAccessRead, KxRxSystemServices::kOpenExisting);
  EXPECT_EQ(in->dataLength(), 1001u);
  Bytes back(1000);
  in->readBytes(back.data(), back.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(in->readByte(), 42);
  EXPECT_TRUE(in->atEnd());
}

TEST_F(FileStreamTest, OpenFailuresThrowAndLeaveTheResultEmpty) {
  const KxString missing = kxtest::toKxString(folder.file("missing.bmp"));
  const KxString existing = kxtest::toKxString(folder.file("existing.bmp"));
  std::ofstream(folder.file("existing.bmp")) << "abc";
  struct OpenCase {
    const char* what;
    KxString path;
    uint32_t access;
    uint32_t disposition;
    int reason = 0;  // the errno whose words the reason gives, when the system failed
  };
  // The path with an embedded zero begins with an existing file's name, so passing it on as a
  // plain C string would open that file. Cases without a reason only need some text, as the stream
  // code may refuse them before the system is asked.
  const OpenCase cases[] = {
      {"open existing, missing", missing, KxRxSystemServices::kAccessRead, KxRxSystemServices::kOpenExisting,
       ENOENT},
      {"create new, existing", existing, kReadWrite, 1, EEXIST},
      {"no access", existing, 0, KxRxSystemServices::kOpenExisting},
      {"unknown disposition", existing, KxRxSystemServices::kAccessRead, 9},
      {"a folder", kxtest::toKxString(folder.file("")), KxRxSystemServices::kAccessRead,
       KxRxSystemServices::kOpenExisting},
      {"a folder to write", kxtest::toKxString(folder.file("")), KxRxSystemServices::kAccessWrite,
       KxRxSystemServices::kOpenExisting},
      {"empty path", KxString(), KxRxSystemServices::kAccessRead, KxRxSystemServices::kOpenExisting},
      {"embedded zero", existing + KxString(u"\0x", 2), KxRxSystemServices::kAccessRead,
       KxRxSystemServices::kOpenExisting},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with a live stream, so that a null result afterwards shows openFile cleared it.
    KxSmartPtr<KxRxStream> result = kxrxCreateMemoryStream();
    try {
      kxrxSystemServices()->openFile(result, c.path, c.access, KxRxSystemServices::kShareDenyNo, c.disposition);
      ADD_FAILURE() << "opened";
    } catch (const KxError_FileException& error) {
      EXPECT_EQ(error.code(), Kxcore::eCantOpenFile);
      EXPECT_TRUE(error.fileName() == c.path);
      EXPECT_FALSE(error.reason().isEmpty());
      if (c.reason) {
        EXPECT_EQ(error.reason().toUtf8(), std::generic_category().message(c.reason));
      }
    }
    EXPECT_TRUE(result.isNull());
  }
  // The failed opens neither created the missing file nor emptied the existing one, which still
  // holds its three bytes.
  EXPECT_FALSE(fs::exists(folder.file("missing.bmp")));
  EXPECT_EQ(fs::file_size(folder.file("existing.bmp")), 3u);
}

TEST_F(FileStreamTest, DispositionsCreateKeepOrEmpty) {
  const fs::path file = folder.file("d.bin");
  const KxString path = kxtest::toKxString(file);
  // The temporary stream is destroyed at the end of the statement, which writes the four bytes
  // before the size is checked.
  openFile(path, kReadWrite, 4)->writeBytes("abcd", 4);  // open always creates
  EXPECT_EQ(fs::file_size(file), 4u);
  EXPECT_EQ(openFile(path, kReadWrite, 4)->dataLength(), 4u);  // and keeps
  EXPECT_EQ(openFile(path, KxRxSystemServices::kAccessRead, KxRxSystemServices::kOpenExisting)->readByte(), 'a');
  EXPECT_EQ(openFile(path, kReadWrite, KxRxSystemServices::kCreateAlways)->dataLength(), 0u);
  EXPECT_EQ(fs::file_size(file), 0u);
  // Create new fails on an existing file, so the old one has to go first.
  fs::remove(file);
  openFile(path, KxRxSystemServices::kAccessWrite, 1)->writeByte(1);  // create new
  EXPECT_EQ(fs::file_size(file), 1u);
}

// Whatever the access, the old content is gone as soon as the file is open.
TEST_F(FileStreamTest, CreateAlwaysEmptiesAnExistingFileAtOpen) {
  const fs::path file = folder.file("over.bin");
  const uint32_t accesses[] = {KxRxSystemServices::kAccessWrite, KxRxSystemServices::kAccessRead, kReadWrite};
  for (const uint32_t access : accesses) {
    SCOPED_TRACE(access);
    // Filled again for each access, because the previous round left the file empty.
    writeFile(file, pattern(300000, 9));
    KxSmartPtr<KxRxStream> stream = openFile(kxtest::toKxString(file), access, KxRxSystemServices::kCreateAlways);
    EXPECT_EQ(stream->dataLength(), 0u);
    // Checked while the stream is still open and without a flush: the emptying is done by the open
    // itself.
    EXPECT_EQ(fs::file_size(file), 0u);
  }
}

TEST_F(FileStreamTest, AccessIsEnforced) {
  const KxString path = kxtest::toKxString(folder.file("a.bin"));
  KxSmartPtr<KxRxStream> out = openFile(path, KxRxSystemServices::kAccessWrite, KxRxSystemServices::kCreateAlways);
  out->writeBytes("xyz", 3);
  out->seekTo(0, KxRxStream::kSeekFromStart);
  // Reading a stream opened only for writing reports the end of the file, even though three bytes
  // were written, and not a separate access error.
  EXPECT_EQ(fileErrorOf([&] { out->readByte(); }), Kxcore::eEndOfFile);
  // Drops the only reference, so the buffered bytes are in the file before it is opened again.
  out.release();
  KxSmartPtr<KxRxStream> in = openFile(path, KxRxSystemServices::kAccessRead, KxRxSystemServices::kOpenExisting);
  // On a read-only stream the write fails at the call itself, without waiting for a flush.
  EXPECT_EQ(fileErrorOf([&] { in->writeByte(1); }), Kxcore::eFileWriteError);
  EXPECT_EQ(fileErrorOf([&] { in->truncate(); }), Kxcore::eFileWriteError);
  EXPECT_EQ(in->readByte(), 'x');
}

#if !defined(_WIN32)
// Reading a FIFO or a device may never end, so only regular files open for
// reading; a FIFO nobody reads fails to open for writing instead of waiting.
TEST_F(FileStreamTest, FifosAndDevicesNeverBlockTheOpen) {
  const fs::path fifo = folder.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct BlockCase {
    const char* what;
    fs::path path;
    uint32_t access;
    std::string reason;
  };
  const BlockCase cases[] = {
      {"FIFO to read", fifo, KxRxSystemServices::kAccessRead, "not a regular file"},
      {"FIFO to read and write", fifo, kReadWrite, "not a regular file"},
      {"FIFO without a reader", fifo, KxRxSystemServices::kAccessWrite, std::generic_category().message(ENXIO)},
      {"device to read", "/dev/zero", KxRxSystemServices::kAccessRead, "not a regular file"},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The open runs on its own thread, so that one which blocks is noticed after ten seconds
    // instead of hanging the test.
    std::future<std::string> outcome = std::async(std::launch::async, [&] {
      try {
        openFile(kxtest::toKxString(c.path), c.access, KxRxSystemServices::kOpenExisting);
      } catch (const KxError_FileException& error) {
        return error.reason().toUtf8();
      }
      // Equals none of the expected reasons, so an open that succeeds fails the comparison.
      return std::string("opened");
    });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Both ends at once come and go, so that the waiting open returns.
      close(open(c.path.c_str(), O_RDWR | O_NONBLOCK));
      ADD_FAILURE() << "the open waited";
    }
    EXPECT_EQ(outcome.get(), c.reason);
  }
}

// A write the system refuses says why.
TEST_F(FileStreamTest, WriteFailureGivesTheSystemsReason) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no device that refuses writes";
  KxSmartPtr<KxRxStream> full = openFile(u"/dev/full", KxRxSystemServices::kAccessWrite, KxRxSystemServices::kCreateAlways);
  // Three bytes only reach the buffer, so the device's refusal appears at the flush.
  full->writeBytes("abc", 3);
  try {
    full->flush();
    ADD_FAILURE() << "written";
  } catch (const KxError_FileException& error) {
    EXPECT_EQ(error.code(), Kxcore::eFileWriteError);
    EXPECT_EQ(error.reason().toUtf8(), std::generic_category().message(ENOSPC));
  }
}
#endif

TEST_F(FileStreamTest, LargeReadMatchesTheFile) {
  const fs::path file = folder.file("large.bin");
  const Bytes data = pattern((size_t(9) << 20) + 12345, 3);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  KxSmartPtr<KxRxStream> in =
      openFile(kxtest::toKxString(file), KxRxSystemServices::kAccessRead, KxRxSystemServices::kOpenExisting);
  // A small read comes first, so the large one starts at offset 54 with whatever the stream has
  // already buffered. The two together must cover the 9449529 bytes without a gap or repeat.
  uint8_t header[54];
  in->readBytes(header, sizeof header);
  Bytes pixels(data.size() - sizeof header);
  in->readBytes(pixels.data(), pixels.size());
  EXPECT_EQ(Bytes(header, header + sizeof header), Bytes(data.begin(), data.begin() + sizeof header));
  EXPECT_TRUE(pixels == Bytes(data.begin() + sizeof header, data.end()));
  EXPECT_TRUE(in->atEnd());
}

// ---------------------------------------------------------------- memory streams and system services

TEST(MemoryStream, StartsWithACopyOfTheBytes) {
  uint8_t bytes[] = {7, 8, 9};
  KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(bytes, sizeof bytes);
  // Changing the source afterwards must not show in the stream, which still reads 7 first.
  bytes[0] = 0;
  EXPECT_EQ(kxrxNumRefs(stream.get()), 1);
  EXPECT_TRUE(stream->fileName().isEmpty());
  EXPECT_EQ(stream->dataLength(), 3u);
  EXPECT_EQ(stream->position(), 0u);
  EXPECT_EQ(readAll(*stream), (Bytes{7, 8, 9}));
  // A null source gives an empty stream, whatever the count says.
  EXPECT_EQ(kxrxCreateMemoryStream(nullptr, 5)->dataLength(), 0u);
}

TEST(SystemServices, OneUncountedObject) {
  KxRxSystemServices* services = kxrxSystemServices();
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(kxrxSystemServices(), services);
  EXPECT_EQ(services->isA(), KxRxSystemServices::desc());
  kxrxAddRef(services);
  // Adding a reference leaves the count at 0, so the release that follows does not end the shared
  // object's life.
  EXPECT_EQ(kxrxNumRefs(services), 0);
  kxrxRelease(services);
}

}  // namespace
