#pragma once
// Host streams against a model of a file: the input is a sequence of stream
// operations, applied to a file stream and to a memory stream, each beside a
// model (the bytes and a position) that says what a plain file does. A plain
// function, so that the fuzz target and its replay program run the very same
// checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/kx_smart_ptr.h"
#include "host/kxerror.h"
#include "host/stream.h"
#include "tests/host_path.h"
#include "tests/support/temp_folder.h"

namespace StreamFuzz {

// The model never grows past this; an operation that would take it further
// (past a far seek) is not applied to either side.
constexpr uint64_t kMaxModelBytes = uint64_t(1) << 20;

// What a plain file does. Statuses are those the stream interface names.
struct FileModel {
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
  bool writable = true;

  uint64_t length() const { return bytes.size(); }

  // Where a seek lands; false when it fails: an unknown origin, a position
  // before the start or past what a signed 64-bit file offset holds.
  bool seekTarget(int64_t offset, int origin, uint64_t& target) const {
    uint64_t base;
    if (origin == KxRxStream::kSeekFromStart) {
      base = 0;
    } else if (origin == KxRxStream::kSeekFromCurrent) {
      base = position;
    } else if (origin == KxRxStream::kSeekFromEnd) {
      base = length();
    } else {
      return false;
    }
    if (offset < 0 && uint64_t(-(offset + 1)) >= base) return false;
    if (offset > 0 && uint64_t(offset) > uint64_t(INT64_MAX) - base) return false;
    target = offset < 0 ? base - (uint64_t(-(offset + 1)) + 1) : base + uint64_t(offset);
    return true;
  }

  int seekTo(int64_t offset, int origin, uint64_t& result) {
    if (!seekTarget(offset, origin, result)) return Kxcore::eFileSeekError;
    position = result;
    return Kxcore::eOk;
  }

  int readByte(uint64_t& result) {
    if (position >= length()) return Kxcore::eEndOfFile;
    result = bytes[size_t(position++)];
    return Kxcore::eOk;
  }

  // Stores what remains of count bytes; a read cut short ends at the end.
  int readBytes(uint8_t* buffer, uint64_t count) {
    if (count == 0) return Kxcore::eOk;
    const uint64_t available = position < length() ? length() - position : 0;
    const uint64_t n = std::min(count, available);
    if (n) std::copy_n(bytes.begin() + ptrdiff_t(position), size_t(n), buffer);
    position += n;
    return n < count ? Kxcore::eEndOfFile : Kxcore::eOk;
  }

  // Without a buffer nothing can be read.
  static int readToNothing(uint64_t count) { return count == 0 ? Kxcore::eOk : Kxcore::eEndOfFile; }

  // Writing past the end leaves a gap of zeros.
  int writeBytes(const uint8_t* buffer, uint64_t count) {
    if (!writable) return Kxcore::eFileWriteError;
    if (count == 0) return Kxcore::eOk;
    if (position > uint64_t(INT64_MAX) - count) return Kxcore::eFileWriteError;
    if (position + count > length()) bytes.resize(size_t(position + count));
    std::copy_n(buffer, size_t(count), bytes.begin() + ptrdiff_t(position));
    position += count;
    return Kxcore::eOk;
  }

  int writeFromNothing(uint64_t count) const {
    return writable && count == 0 ? Kxcore::eOk : Kxcore::eFileWriteError;
  }

  // The file ends at the position, longer or shorter than before.
  int truncate() {
    if (!writable) return Kxcore::eFileWriteError;
    bytes.resize(size_t(position));
    return Kxcore::eOk;
  }
};

enum class Op {
  Seek, ReadByte, ReadBytes, ReadNull, WriteByte, WriteBytes, WriteNull, Truncate, Flush,
  Position, DataLength, AtEnd, Reopen, ReopenReadOnly, Recreate, kCount
};

inline const char* nameOf(Op op) {
  static const char* const kNames[] = {"seekTo", "readByte", "readBytes", "readBytes(null)", "writeByte",
                                       "writeBytes", "writeBytes(null)", "truncate", "flush", "position",
                                       "dataLength", "atEnd", "reopen", "reopen read-only", "create again"};
  return kNames[int(op)];
}

// One operation with its arguments, drawn from the input's front.
struct Step {
  Op op = Op::Position;
  int64_t offset = 0;
  int origin = 0;
  uint64_t count = 0;
  std::vector<uint8_t> data;  // what writes write
};

// Counts cluster where the file stream's 64 KiB buffer changes what it does.
inline uint64_t drawCount(FuzzInput& input) {
  const uint8_t c = input.byte();
  if (c < 0xC0) return c;
  if (c < 0xE0) return uint64_t(c - 0xC0 + 1) * 2048 + input.byte();
  if (c < 0xF0) return 65536 - 8 + (c - 0xE0);
  return 131072 + uint64_t(c - 0xF0) * 4099;
}

inline Step drawStep(FuzzInput& input) {
  Step step;
  const uint8_t code = input.byte();
  step.op = Op(code % unsigned(Op::kCount));
  if (step.op == Op::Seek) {
    const uint8_t how = input.byte();
    step.origin = how % 4 < 3 ? how % 4 : (how & 4 ? -1 : 3);
    switch (how >> 3 & 7) {
      case 4: step.offset = int16_t(input.byte16()); break;
      case 5: step.offset = INT64_MAX - input.byte(); break;
      case 6: step.offset = INT64_MIN + input.byte(); break;
      case 7: step.offset = int64_t(input.byte16()) << 20; break;  // far, up to 64 GiB
      default: step.offset = int8_t(input.byte()); break;
    }
  } else if (step.op == Op::ReadBytes || step.op == Op::ReadNull || step.op == Op::WriteNull) {
    step.count = drawCount(input);
  } else if (step.op == Op::WriteByte) {
    step.data.assign(1, input.byte());
  } else if (step.op == Op::WriteBytes) {
    step.count = drawCount(input);
    step.data.resize(size_t(step.count));
    const uint8_t* from = input.rest();
    const size_t taken = input.take(std::min<size_t>(size_t(step.count), 64));
    std::copy_n(from, taken, step.data.begin());
    for (size_t i = taken; i < step.data.size(); ++i) step.data[i] = uint8_t(i * 131 + code);
  }
  return step;
}

// What one operation did: the status it threw (eOk for none), what it
// returned, and the read buffer (prefilled, so that bytes a read must leave
// alone are compared too).
struct Outcome {
  int status = Kxcore::eOk;
  uint64_t value = 0;
  std::vector<uint8_t> buffer;
  bool operator==(const Outcome&) const = default;
};

inline std::string mismatch(const Outcome& seen, const Outcome& expected) {
  std::string text = "gave status " + std::to_string(seen.status) + " and value " + std::to_string(seen.value) +
                     ", the model status " + std::to_string(expected.status) + " and value " +
                     std::to_string(expected.value);
  const auto differs = std::mismatch(seen.buffer.begin(), seen.buffer.end(), expected.buffer.begin());
  if (differs.first != seen.buffer.end())
    text += "; the buffers differ from byte " + std::to_string(differs.first - seen.buffer.begin());
  return text;
}

inline Outcome applyToModel(FileModel& model, const Step& step) {
  Outcome out;
  switch (step.op) {
    case Op::Seek: out.status = model.seekTo(step.offset, step.origin, out.value); break;
    case Op::ReadByte: out.status = model.readByte(out.value); break;
    case Op::ReadBytes:
      out.buffer.assign(size_t(step.count), 0xC5);
      out.status = model.readBytes(out.buffer.data(), step.count);
      break;
    case Op::ReadNull: out.status = FileModel::readToNothing(step.count); break;
    case Op::WriteByte:
    case Op::WriteBytes: out.status = model.writeBytes(step.data.data(), step.data.size()); break;
    case Op::WriteNull: out.status = model.writeFromNothing(step.count); break;
    case Op::Truncate: out.status = model.truncate(); break;
    case Op::Position: out.value = model.position; break;
    case Op::DataLength: out.value = model.length(); break;
    case Op::AtEnd: out.value = model.position >= model.length(); break;
    default: break;  // flush and reopening change nothing a plain file shows
  }
  return out;
}

inline Outcome applyToStream(KxRxStream& stream, const Step& step) {
  Outcome out;
  try {
    switch (step.op) {
      case Op::Seek: out.value = stream.seekTo(step.offset, step.origin); break;
      case Op::ReadByte: out.value = stream.readByte(); break;
      case Op::ReadBytes:
        out.buffer.assign(size_t(step.count), 0xC5);
        stream.readBytes(out.buffer.data(), step.count);
        break;
      case Op::ReadNull: stream.readBytes(nullptr, step.count); break;
      case Op::WriteByte: stream.writeByte(step.data[0]); break;
      case Op::WriteBytes: stream.writeBytes(step.data.data(), step.data.size()); break;
      case Op::WriteNull: stream.writeBytes(nullptr, step.count); break;
      case Op::Truncate: stream.truncate(); break;
      case Op::Flush: stream.flush(); break;
      case Op::Position: out.value = stream.position(); break;
      case Op::DataLength: out.value = stream.dataLength(); break;
      case Op::AtEnd: out.value = stream.atEnd(); break;
      default: break;
    }
  } catch (const KxError& error) {
    out.status = error.code();
  } catch (const std::exception&) {
    out.status = -1;  // no stream operation may fail other than with a host error
  }
  return out;
}

// Whether the step would take the model past its ceiling.
inline bool beyondModel(const FileModel& model, const Step& step) {
  const bool grows = step.op == Op::WriteByte || step.op == Op::WriteBytes || step.op == Op::Truncate;
  if (!grows || !model.writable) return false;
  const uint64_t count = step.data.size();
  if (model.position > uint64_t(INT64_MAX) - count) return false;  // fails on both sides
  return model.position + count > kMaxModelBytes;
}

inline std::vector<uint8_t> bytesOnDisk(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline KxSmartPtr<KxRxStream> open(const KxString& name, uint32_t access, uint32_t disposition) {
  KxSmartPtr<KxRxStream> stream;
  kxrxSystemServices()->openFile(stream, name, access, KxRxSystemServices::kShareDenyNo, disposition);
  return stream;
}

// Invariants: after every operation the file stream and the memory stream
// each show what their model shows (the bytes a read stores, the values
// returned, which operations throw and with which status, and then position,
// dataLength and atEnd); after a flush and whenever the file stream is closed
// the file's bytes on disk are the model's.
//
// The file is created always over an earlier file whose length (none, or
// 256 bytes to 64 KiB) comes from the input's last two bytes: none of its
// bytes may show. The memory stream starts with them as its content. The
// rest of the input is the operations and their arguments; reopening (as it
// is, read-only, or created always again) applies to the file stream only.
inline std::string checkInput(const uint8_t* data, size_t size) {
  // This process's files, removed when the process ends.
  static const kxtest::TempFolder folder("kx_stream_fuzz");
  const std::filesystem::path path = folder.path() / "stream.bin";
  FuzzInput input(data, size);
  const uint16_t earlierSize = input.option16();
  std::vector<uint8_t> earlier(earlierSize < 0x100 ? 0 : earlierSize);
  for (size_t i = 0; i < earlier.size(); ++i) earlier[i] = uint8_t(i * 7 + 1);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(earlier.data()), std::streamsize(earlier.size()));
    if (!out) return "cannot prepare the earlier file";
  }

  constexpr uint32_t kReadWrite = KxRxSystemServices::kAccessRead | KxRxSystemServices::kAccessWrite;
  const KxString name = kxtest::toKxString(path);
  KxSmartPtr<KxRxStream> file;
  try {
    file = open(name, kReadWrite, KxRxSystemServices::kCreateAlways);
  } catch (const KxError& error) {
    return "cannot open the file stream: status " + std::to_string(error.code());
  }
  if (!(file->fileName() == name)) return "the file stream does not name its file";
  FileModel fileModel;
  KxSmartPtr<KxRxStream> memory =
      earlier.empty() ? kxrxCreateMemoryStream() : kxrxCreateMemoryStream(earlier.data(), earlier.size());
  if (!memory->fileName().isEmpty()) return "the memory stream names a file";
  FileModel memoryModel;
  memoryModel.bytes = earlier;

  auto diskMatches = [&]() { return bytesOnDisk(path) == fileModel.bytes; };
  for (unsigned index = 0; input.restSize() != 0; ++index) {
    const Step step = drawStep(input);
    const std::string where = "operation " + std::to_string(index) + " (" + nameOf(step.op) + "): ";

    if (step.op == Op::Reopen || step.op == Op::ReopenReadOnly || step.op == Op::Recreate) {
      file.release();
      if (!diskMatches()) return where + "the closed file is not the model's bytes";
      const bool readOnly = step.op == Op::ReopenReadOnly;
      try {
        file = open(name, readOnly ? uint32_t(KxRxSystemServices::kAccessRead) : kReadWrite,
                    step.op == Op::Recreate ? KxRxSystemServices::kCreateAlways : KxRxSystemServices::kOpenExisting);
      } catch (const KxError& error) {
        return where + "cannot open the file again: status " + std::to_string(error.code());
      }
      fileModel.position = 0;
      fileModel.writable = !readOnly;
      if (step.op == Op::Recreate) fileModel.bytes.clear();
    }

    struct Side {
      const char* name;
      KxRxStream& stream;
      FileModel& model;
    };
    for (const Side& side : {Side{"file", *file, fileModel}, Side{"memory", *memory, memoryModel}}) {
      if (beyondModel(side.model, step)) continue;
      const Outcome expected = applyToModel(side.model, step);
      const Outcome seen = applyToStream(side.stream, step);
      const std::string at = where + side.name + " stream ";
      if (seen != expected) return at + mismatch(seen, expected);
      if (side.stream.position() != side.model.position) return at + "is at another position";
      if (side.stream.dataLength() != side.model.length()) return at + "has another length";
      if (side.stream.atEnd() != (side.model.position >= side.model.length())) return at + "is not at its end";
    }
    if (step.op == Op::Flush && !diskMatches()) return where + "the flushed file is not the model's bytes";
  }
  file.release();
  if (!diskMatches()) return "the closed file is not the model's bytes";
  return {};
}

}  // namespace StreamFuzz
