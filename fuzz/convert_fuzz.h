#pragma once
// The raster conversion over a source image, options and a template drawn
// from the input. A plain function, so that the fuzz target and its replay
// program run the very same checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "conversion/colour_adjust.h"
#include "conversion/pixel_transfer.h"
#include "conversion/raster_convert_pe_impl.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/pixel_rows.h"
#include "host/kx_object_impl.h"
#include "host/kxerror.h"
#include "image/ex_gi_raster_image.h"
#include "image/raster_image_impl.h"
#include "services/bmp_reader.h"

namespace ConvertFuzz {

using Snapshot = KxRxObjectImpl<KxRasterImageImpl>;
using InMemory = KxRxObjectImpl<KxExGiRasterImage>;

// Images stay small: drawn ones below these sides, BMP sources within this
// many pixel bytes, which true-colour output may take 32 times (1-bit pixels
// become 4 bytes).
constexpr unsigned kMaxSide = 65;
constexpr unsigned kMaxTemplateSide = 256;
constexpr uint64_t kMaxSourcePixelBytes = uint64_t(64) << 10;

// Brightness, contrast or fade from one option byte: a quarter of the bytes
// give the neutral value (neutral requests take the identity and mirroring
// checks), most others a level from -5 to 105, the last ones values at the
// edges.
inline double level(uint8_t byte, double neutral) {
  static const double kEdges[] = {
      neutral + 1e-12, neutral - 1e-11, std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      1e300, -1e300, 100, 0, 50.1, 49.9, 1e-300, 255, -255, 1e9, -0.0};
  if (byte < 0x40) return neutral;
  if (byte < 0xF0) return (byte - 0x40) * 0.625 - 5;
  return kEdges[byte - 0xF0];
}

inline PixelFormatInfo format(uint8_t choice, FuzzInput& input) {
  PixelFormatInfo f;
  switch (choice % 8) {
    case 0: f.setBGR(); break;
    case 1: f.setRGB(); break;
    case 2: f.setBGRA(); break;
    case 3: f.setRGBA(); break;
    case 4: f.set555(); break;
    case 5: break;
    case 6:  // 24-bit colours over an alpha left from a 32-bit record
      f.setBGRA();
      f.setBGR();
      break;
    default:
      for (uint8_t* field : {&f.redOffset, &f.redBits, &f.greenOffset, &f.greenBits, &f.blueOffset,
                             &f.blueBits, &f.alphaOffset, &f.alphaBits, &f.bitsPerPixel})
        *field = input.byte();
  }
  return f;
}

inline unsigned depth(uint8_t choice, FuzzInput& input) {
  static const unsigned kDepths[] = {1, 2, 4, 8, 16, 24, 32};
  return choice % 8 < 7 ? kDepths[choice % 8] : input.byte();
}

inline unsigned alignment(uint8_t choice, FuzzInput& input) {
  static const unsigned kAlignments[] = {4, 1, 2, 8, 0, 3, 16};
  return choice % 8 < 7 ? kAlignments[choice % 8] : input.byte();
}

// count bytes from the input's front, then a running pattern once it is used up.
inline std::vector<uint8_t> bytes(FuzzInput& input, size_t count) {
  std::vector<uint8_t> out(count);
  const uint8_t* from = input.rest();
  const size_t taken = input.take(count);
  if (taken) std::memcpy(out.data(), from, taken);
  for (size_t i = taken; i < count; ++i) out[i] = uint8_t(i * 37 + 11);
  return out;
}

// A snapshot of drawn size, depth, layout, alignment, colour count and
// palette; with pixels, the rows hold the input's bytes (or, when short is
// set, only as many rows as the input fills).
inline KxSmartPtr<KxGiRasterImage> drawnSnapshot(FuzzInput& input, unsigned maxSide, bool withPixels, bool shortRows) {
  Snapshot* image = Snapshot::createObject();
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  image->setWidth(input.byte16() % maxSide);
  image->setHeight(input.byte16() % maxSide);
  const uint8_t choices = input.byte();
  image->setBitsPerPixel(depth(choices, input));
  image->setPixelFormat(format(choices >> 3, input));
  image->setAlignment(alignment(input.byte(), input));
  image->setColorCount(input.byte() % 8 == 0 ? input.byte16() : input.byte());
  const std::vector<uint8_t> palette = bytes(input, input.byte16() % 1100);
  image->palette().resize(int(palette.size()));
  if (!palette.empty()) std::memcpy(image->palette().data(), palette.data(), palette.size());
  if (withPixels) {
    uint64_t length = uint64_t(image->scanLineSize()) * image->pixelHeight();
    if (shortRows) length = std::min<uint64_t>(length, input.restSize());
    const std::vector<uint8_t> pixels = bytes(input, size_t(length));
    image->pixels().resize(int(pixels.size()));
    if (!pixels.empty()) std::memcpy(image->pixels().data(), pixels.data(), pixels.size());
  }
  return result;
}

// An in-memory image (BMP rows, 4-byte entries) of drawn size and depth, with
// a drawn palette and transparent index.
inline KxSmartPtr<KxGiRasterImage> drawnInMemory(FuzzInput& input) {
  InMemory* image = InMemory::createObject();
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  const unsigned width = input.byte() % kMaxSide;
  const unsigned height = input.byte() % kMaxSide;
  image->setSizeAndDepth(width, height, depth(input.byte(), input));
  const uint8_t transparent = input.byte();
  image->setTransparentColor(transparent < 0x80 ? -1 : transparent);
  const std::vector<uint8_t> palette = bytes(input, input.byte16() % 1100);
  image->palette().resize(int(palette.size()));
  if (!palette.empty()) std::memcpy(image->palette().asArrayPtr(), palette.data(), palette.size());
  const std::vector<uint8_t> pixels = bytes(input, size_t(image->scanLineSize()) * height);
  image->pixels().resize(int(pixels.size()));
  if (!pixels.empty()) std::memcpy(image->pixels().asArrayPtr(), pixels.data(), pixels.size());
  return result;
}

// A template with the source's own description and palette, without pixels.
inline KxSmartPtr<KxGiRasterImage> descriptionOf(const KxGiRasterImage& source) {
  Snapshot* image = Snapshot::createObject();
  KxSmartPtr<KxGiRasterImage> result;
  result.attach(image);
  image->setWidth(source.pixelWidth());
  image->setHeight(source.pixelHeight());
  image->setBitsPerPixel(source.colorDepth());
  image->setPixelFormat(source.pixelFormat());
  image->setAlignment(source.scanLineAlignment());
  image->setColorCount(source.numColors());
  image->palette().resize(int(source.paletteDataSize()));
  if (source.paletteDataSize() != 0) source.paletteData(image->palette().data());
  return result;
}

// One conversion object for the process, as a host has while the module is
// initialised.
inline KxRasterConvertPEImpl& conversion() {
  static KxRasterConvertPEImpl* const object = KxRxObjectImpl<KxRasterConvertPEImpl>::createObject();
  return *object;
}

// What a new image must hold: its rows and palette fit what it reports, and
// every row is read into a buffer of exactly one row, so that a scanLines
// that writes past a row shows under AddressSanitizer. "" when it does.
inline std::string checkResult(const KxGiRasterImage& result, unsigned width, unsigned height) {
  const auto* snapshot = dynamic_cast<const KxRasterImageImpl*>(&result);
  if (!snapshot) return "the result is neither the source nor a snapshot";
  if (result.pixelWidth() != width || result.pixelHeight() != height) return "the result is not of the output size";
  const uint64_t rowSize = result.scanLineSize();
  if (rowSize * height > uint64_t(snapshot->pixels().length())) return "rows x scanLineSize exceed the pixels held";
  if (rowSize * 8 < uint64_t(width) * result.colorDepth()) return "a row is too short for its pixels";
  if (height != 0 && rowSize != 0) {
    for (unsigned y = 0; y < height; ++y) FuzzPixels::rowOf(result, y);
    // Rows past the height are not written.
    std::vector<uint8_t> all(size_t(rowSize) * height);
    result.scanLines(all.data(), 0, height + 3);
    result.scanLines(all.data(), height - 1, 2);
  }
  std::vector<uint8_t> palette(result.paletteDataSize());
  if (!palette.empty()) result.paletteData(palette.data());
  return {};
}

// Invariants: no crash and no failure other than a host error; a result
// always (the source is never null); the source itself whenever the request
// is an identity (same description, neutral adjustments, no mirroring, no
// premultiplication, with no template or one that describes the source
// exactly); any other result a snapshot that holds its rows and whose
// scanLines stays in them; and a mirroring that keeps the description,
// applied twice, gives the source's pixels back.
//
// Options, from the input's last bytes (not part of the image data):
// byte 1 the source (bits 0-1: 0 and 1 a BMP read from the data, 2 a drawn
// snapshot, 3 a drawn in-memory image; bit 2 a snapshot's rows cut to what
// the input holds), the true-colour, mirror and premultiply flags (bits 3-6)
// and linear mode (bit 7); bytes 2-4 brightness, contrast, fade; bytes 5-8
// the fade colour; byte 9 the template (0 none, 1 the source's description,
// 2 and 3 drawn from the data, after a drawn source) and, when it is 0xFF, the
// unsupported option.
inline std::string checkInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t flags = input.option();
  const bool toTrueColor = flags & 0x08;
  const bool mirrorX = flags & 0x10;
  const bool mirrorY = flags & 0x20;
  const bool premultiplyAlpha = flags & 0x40;
  const int mode = flags >> 7;
  const double brightness = level(input.option(), 50);
  const double contrast = level(input.option(), 50);
  const double fade = level(input.option(), 0);
  const uint32_t fadeColor = input.option32();
  const uint8_t templateChoice = input.option();
  const bool unsupportedOption = templateChoice == 0xFF;

  KxSmartPtr<KxGiRasterImage> source;
  try {
    switch (flags & 3) {
      case 0:
      case 1: {
        KxSmartPtr<KxRxStream> stream = kxrxCreateMemoryStream(input.rest(), input.restSize());
        source = readBmpImage(*stream, nullptr, BmpReadLimits{kMaxSourcePixelBytes});
        break;
      }
      case 2: source = drawnSnapshot(input, kMaxSide, true, flags & 4); break;
      default: source = drawnInMemory(input); break;
    }
  } catch (const KxError&) {
    return {};
  }
  if (!source) return {};

  KxSmartPtr<KxGiRasterImage> templateImage;
  if (templateChoice % 4 == 1) templateImage = descriptionOf(*source);
  if (templateChoice % 4 >= 2) templateImage = drawnSnapshot(input, kMaxTemplateSide, false, false);
  auto convert = [&](const KxGiRasterImage& image) {
    return conversion().convertRasterImage(&image, toTrueColor, brightness, contrast, fade, fadeColor, mirrorX,
                                           mirrorY, unsupportedOption, templateImage.get(), premultiplyAlpha);
  };
  conversion().setAdjustmentMode(mode);

  KxSmartPtr<KxGiRasterImage> result;
  try {
    result = convert(*source);
  } catch (const KxError&) {
    return {};
  } catch (const std::exception& error) {
    return std::string("the conversion threw ") + error.what();
  }
  if (!result) return "no result for a source";

  const bool neutral = nearlyEqual(brightness, kNeutralLevel, kAdjustTolerance) &&
                       nearlyEqual(contrast, kNeutralLevel, kAdjustTolerance) &&
                       nearlyEqual(fade, 0.0, kAdjustTolerance);
  const bool plain = neutral && !premultiplyAlpha && !unsupportedOption;
  const bool identity = plain && templateChoice % 4 < 2 && !mirrorX && !mirrorY &&
                        (source->numColors() == 0 || !toTrueColor);
  if (identity && result.get() != source.get()) return "an identity request did not return the source";
  if (result.get() == source.get()) return {};

  const KxGiRasterImage* described = templateImage ? templateImage.get() : source.get();
  const std::string broken = checkResult(*result, described->pixelWidth(), described->pixelHeight());
  if (!broken.empty()) return broken;

  // Mirrored twice, an image whose description the conversion kept is the
  // source again, pixel for pixel.
  if (plain && !templateImage && !toTrueColor && result->colorDepth() == source->colorDepth() &&
      result->pixelFormat() == source->pixelFormat()) {
    KxSmartPtr<KxGiRasterImage> back;
    try {
      back = convert(*result);
    } catch (const KxError& error) {
      return "mirroring a mirrored image failed with status " + std::to_string(error.code());
    }
    const uint64_t bits = uint64_t(source->pixelWidth()) * source->colorDepth();
    for (unsigned y = 0; y < source->pixelHeight() && bits != 0; ++y) {
      if (!FuzzPixels::samePixels(FuzzPixels::rowOf(*source, y), FuzzPixels::rowOf(*back, y), bits))
        return "mirrored twice, row " + std::to_string(y) + " differs from the source";
    }
  }
  return {};
}

}  // namespace ConvertFuzz
