// The block's codec: what encode writes decode gives back, byte for byte
// where the loader and the host meet, and each rule that keeps a block the
// host cannot trust out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/loader_block.h"

namespace {

namespace Block = KxLoaderBlock;
using Bytes = std::vector<uint8_t>;

// A valid 8-bit image with a palette of 3 colours, every field its own value.
Block::StartFields paletted() {
  Block::StartFields fields;
  fields.width = 17;
  fields.height = 5;
  fields.dataType = 1;
  fields.bitsPerPixelCode = 8;
  fields.dataValue = 11811;
  fields.bitsPerPixel = 8;
  fields.paletteLength = 12;
  fields.pixelSourceName = "kxh-pixels_0123abcd";
  for (size_t i = 0; i < 12; ++i) fields.palette[i] = uint8_t(0xA0 + i);
  fields.unread = {-1, 0x01020304, 7, -0x7FFFFFFF, 42};
  return fields;
}

Bytes encoded(const Block::StartFields& fields) {
  Bytes block(Block::kSize, 0xEE);
  fields.encode(block.data());
  return block;
}

uint32_t wordAt(const Bytes& block, size_t offset) {
  return uint32_t(block[offset]) | uint32_t(block[offset + 1]) << 8 | uint32_t(block[offset + 2]) << 16 |
         uint32_t(block[offset + 3]) << 24;
}

TEST(LoaderBlock, FieldsLieWhereBothProcessesLookForThem) {
  const Bytes block = encoded(paletted());
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 5), Bytes(5, 0xEE)) << "the status is left";
  // Each group: its four words, little-endian.
  EXPECT_EQ(wordAt(block, 5), 0xFFFFFFFFu);
  EXPECT_EQ(wordAt(block, 9), 17u);
  EXPECT_EQ(wordAt(block, 13), 5u);
  EXPECT_EQ(wordAt(block, 17), 0x01020304u);
  EXPECT_EQ(Bytes(block.begin() + 17, block.begin() + 21), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(wordAt(block, 21), 7u);
  EXPECT_EQ(wordAt(block, 25), 1u);
  EXPECT_EQ(wordAt(block, 29), 8u);
  EXPECT_EQ(wordAt(block, 33), 11811u);
  EXPECT_EQ(wordAt(block, 37), 0x80000001u);
  EXPECT_EQ(wordAt(block, 41), 42u);
  EXPECT_EQ(wordAt(block, 45), 8u);
  EXPECT_EQ(wordAt(block, 49), 12u);
  const std::string name = "kxh-pixels_0123abcd";
  EXPECT_EQ(std::memcmp(block.data() + 53, name.c_str(), name.size() + 1), 0);
  EXPECT_EQ(Bytes(block.begin() + 53 + long(name.size()), block.begin() + 1077), Bytes(1024 - name.size(), 0))
      << "the rest of the name's field is zero";
  EXPECT_EQ(block[1077], 0xA0);
  EXPECT_EQ(block[1077 + 11], 0xAB);
  EXPECT_EQ(Bytes(block.begin() + 1077 + 12, block.end()), Bytes(1024 - 12, 0)) << "zero beyond the palette";
}

TEST(LoaderBlock, DecodeGivesBackWhatEncodeWrote) {
  Block::StartFields longestName = paletted();
  longestName.pixelSourceName = std::string(Block::kPixelSourceNameSize - 1, 'n');
  Block::StartFields noPixels = paletted();
  noPixels.pixelSourceName.clear();
  noPixels.paletteLength = 0;
  noPixels.palette = {};
  Block::StartFields fullPalette = paletted();
  fullPalette.paletteLength = int32_t(Block::kMaxPaletteSize);
  for (size_t i = 0; i < Block::kMaxPaletteSize; ++i) fullPalette.palette[i] = uint8_t(i * 13);
  Block::StartFields widest;
  widest.width = 0x7FFFFFFF;
  widest.height = 1;
  widest.bitsPerPixel = 1;
  widest.bitsPerPixelCode = 1;
  for (const auto& [what, fields] : {std::pair{"a paletted image", paletted()}, {"the longest name", longestName},
                                     {"no pixels", noPixels}, {"the longest palette", fullPalette},
                                     {"the widest 1-bit row", widest}}) {
    SCOPED_TRACE(what);
    const Bytes block = encoded(fields);
    const std::optional<Block::StartFields> decoded = Block::StartFields::decode(block.data(), block.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, fields);
    EXPECT_EQ(encoded(*decoded), block);
  }
}

TEST(LoaderBlock, StrideAndSizeOfTheRows) {
  Block::StartFields fields = paletted();
  for (const auto& [width, bits, stride] :
       {std::tuple{17, 8, 20u}, {1, 1, 4u}, {33, 1, 8u}, {3, 4, 4u}, {9, 4, 8u}, {5, 24, 16u}, {7, 32, 28u}}) {
    fields.width = width;
    fields.bitsPerPixel = bits;
    EXPECT_EQ(fields.stride(), stride) << width << " at " << bits;
    EXPECT_EQ(fields.byteSize(), uint64_t(stride) * 5);
  }
}

TEST(LoaderBlock, BlocksTheHostCannotTrustDoNotDecode) {
  using Change = std::function<void(Block::StartFields&, uint64_t&)>;
  const struct {
    const char* what;
    Change change;
    bool decodes;
  } cases[] = {
      {"as written", [](auto&, auto&) {}, true},
      {"width zero", [](auto& f, auto&) { f.width = 0; }, false},
      {"width negative", [](auto& f, auto&) { f.width = -17; }, false},
      {"height zero", [](auto& f, auto&) { f.height = 0; }, false},
      {"height negative", [](auto& f, auto&) { f.height = -1; }, false},
      {"16 bits", [](auto& f, auto&) { f.bitsPerPixel = f.bitsPerPixelCode = 16; }, false},
      {"2 bits", [](auto& f, auto&) { f.bitsPerPixel = f.bitsPerPixelCode = 2; }, false},
      {"0 bits", [](auto& f, auto&) { f.bitsPerPixel = f.bitsPerPixelCode = 0; }, false},
      {"a row of 2 GiB", [](auto& f, auto&) { f.width = 0x20000000; f.bitsPerPixel = f.bitsPerPixelCode = 32; f.height = 1; }, false},
      {"a row just below 2 GiB", [](auto& f, auto&) { f.width = 0x1FFFFFFF; f.bitsPerPixel = f.bitsPerPixelCode = 32; f.height = 1; }, true},
      {"rows of 4 GiB", [](auto& f, auto&) { f.width = 0x100000; f.bitsPerPixel = f.bitsPerPixelCode = 32; f.height = 0x400; }, false},
      {"rows just below 4 GiB", [](auto& f, auto&) { f.width = 0x100000; f.bitsPerPixel = f.bitsPerPixelCode = 32; f.height = 0x3FF; }, true},
      {"palette negative", [](auto& f, auto&) { f.paletteLength = -4; }, false},
      {"palette beyond its field", [](auto& f, auto&) { f.paletteLength = 1028; }, false},
      {"palette filling its field", [](auto& f, auto&) { f.paletteLength = 1024; }, true},
      {"palette ending where the block ends", [](auto& f, auto& size) { (void)f; size = Block::kPalette + 12; }, true},
      {"palette past the block's end", [](auto& f, auto& size) { (void)f; size = Block::kPalette + 11; }, false},
      {"block without a palette's room", [](auto& f, auto& size) { f.paletteLength = 0; size = Block::kPalette; }, true},
      {"block cut before the palette", [](auto& f, auto& size) { f.paletteLength = 0; size = Block::kPalette - 1; }, false},
      {"data model of another depth", [](auto& f, auto&) { f.bitsPerPixelCode = 4; }, false},
      {"name without its end", [](auto& f, auto&) { f.pixelSourceName = std::string(Block::kPixelSourceNameSize, 'n'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Block::StartFields fields = paletted();
    uint64_t size = Block::kSize;
    c.change(fields, size);
    const Bytes block = encoded(fields);
    EXPECT_EQ(Block::StartFields::decode(block.data(), size).has_value(), c.decodes);
  }
}

// "FAILD" tells why in bytes an older host never reads: the status and the
// cause in the geometry group's first two words, the reason where a
// palette would lie, the name's field empty.
TEST(LoaderBlock, AFailureSaysWhyWhereBothProcessesLookForIt) {
  const Block::FailedFields failed{45, Block::FailedFields::Cause::kLoader, "no shared memory: No space left"};
  Bytes block(Block::kSize, 0xEE);
  failed.encode(block.data());
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 5), Bytes(5, 0xEE)) << "the status is left";
  EXPECT_EQ(wordAt(block, 5), 45u);
  EXPECT_EQ(wordAt(block, 9), 1u);
  EXPECT_EQ(Bytes(block.begin() + 13, block.begin() + 1077), Bytes(1077 - 13, 0)) << "no pixels are named";
  EXPECT_EQ(std::memcmp(block.data() + 1077, failed.reason.c_str(), failed.reason.size() + 1), 0);
  EXPECT_EQ(Bytes(block.begin() + 1077 + long(failed.reason.size()), block.end()),
            Bytes(1024 - failed.reason.size(), 0));
  EXPECT_EQ(Block::FailedFields::decode(block.data(), block.size()), failed);

  // What a block of another writer, or a shorter one, tells.
  using Cause = Block::FailedFields::Cause;
  const std::string longest(Block::kFailureReasonSize - 1, 'r');
  const struct {
    const char* what;
    Block::FailedFields written;
    uint64_t size;
    Block::FailedFields read;
  } cases[] = {
      {"nothing (an older loader's zeros)", {}, Block::kSize, {}},
      {"a file that does not decode", {45, Cause::kFile, "it is corrupt"}, Block::kSize, {45, Cause::kFile, "it is corrupt"}},
      {"the longest reason", {45, Cause::kFile, longest}, Block::kSize, {45, Cause::kFile, longest}},
      {"a reason cut to fit", {45, Cause::kFile, longest + "xyz"}, Block::kSize, {45, Cause::kFile, longest}},
      {"a cause of no meaning", {45, Cause(7), "r"}, Block::kSize, {45, Cause::kFile, "r"}},
      {"a status below 0", {-3, Cause::kLoader, "r"}, Block::kSize, {0, Cause::kLoader, "r"}},
      {"a block whose reason ends at its end", {45, Cause::kFile, "abc"}, Block::kFailureReason + 4, {45, Cause::kFile, "abc"}},
      {"a block that cuts the reason's end off", {45, Cause::kFile, "abc"}, Block::kFailureReason + 3, {45, Cause::kFile, ""}},
      {"a block without room for a reason", {45, Cause::kLoader, "abc"}, Block::kPalette, {45, Cause::kLoader, ""}},
      {"a block cut inside the cause", {45, Cause::kLoader, "abc"}, 12, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes written(Block::kSize, 0);
    c.written.encode(written.data());
    EXPECT_EQ(Block::FailedFields::decode(written.data(), c.size), c.read);
  }
}

TEST(LoaderBlock, StatusesAsEachSideReadsAndWritesThem) {
  Bytes block(Block::kSize, 0);
  for (const auto& [status, text] : {std::pair{Block::Status::kStart, std::string("START")},
                                     {Block::Status::kFailed, std::string("FAILD")},
                                     {Block::Status::kEnd, std::string("END\0\0", 5)}}) {
    Block::writeStatus(block.data(), status);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 5), text);
    EXPECT_EQ(Block::statusOf(block.data()), status) << text;
    EXPECT_EQ(block[5], 0) << "the fields are left";
  }
  for (const auto& [text, status] :
       {std::pair{"STARX", Block::Status::kOther}, {"FAILE", Block::Status::kOther}, {"\0\0\0\0\0", Block::Status::kOther},
        {"ENDxy", Block::Status::kEnd}, {"ENx\0\0", Block::Status::kOther}, {"start", Block::Status::kOther}}) {
    std::memcpy(block.data(), text, 5);
    EXPECT_EQ(Block::statusOf(block.data()), status) << std::string(text, 5);
  }
}

}  // namespace
