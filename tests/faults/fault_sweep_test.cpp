// Every failure of an allocation or a file call, one at a time, in a small
// open -> convert -> save -> export run of each format, through the entries a
// host calls: each must end in a failure with a reason, leave no partial or
// temporary file, and leave every file it did not finish as it was. Run in
// the sanitize lane, the sweep also shows no leak and no bad access on any
// failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/raster_convert.h"
#include "host/rx_module.h"
#include "host/vimg.h"
#include "module/module_entry.h"
#include "platform/kxbase/fault_injection.h"
#include "tests/host_path.h"
#include "tests/services/raster_services_fixture.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/decoded_bytes_limit.h"
#include "tools/kxhost/render.h"

namespace {

namespace fs = std::filesystem;
using kxtest::Bytes;

constexpr uint32_t kBmp = 0x20504D42u;

// An 8-bit 5 x 3 BMP with a palette of 4 colours: the imaging library reads it.
Bytes palettedBmp() {
  kxtest::BmpParts parts;
  parts.width = 5;
  parts.height = 3;
  parts.bitsPerPixel = 8;
  parts.colorsUsed = 4;
  parts.gap = {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};
  for (int row = 0; row < 3; ++row)
    for (int x = 0; x < 8; ++x) parts.pixels.push_back(uint8_t((row + x) % 4));
  return parts.build();
}

// A 16-bit 6 x 4 BMP, 48 bytes of pixels as the module's reader keeps them and
// 72 widened to 24 bits by the imaging library: under a ceiling between the
// two only the module's reader opens it, through the host's file stream.
// Neither the imaging library (in memory) nor the conversion takes 16 bits.
Bytes sixteenBitBmp() {
  kxtest::BmpParts parts;
  parts.width = 6;
  parts.height = 4;
  parts.bitsPerPixel = 16;
  for (int i = 0; i < 48; ++i) parts.pixels.push_back(uint8_t(i * 37 + 3));
  return parts.build();
}
constexpr unsigned long long kCeilingForTheReaderOnly = 60;

struct Sample {
  const char* format;
  const char* name;    // of the input file the run opens
  const char* corpus;  // the file to copy, or null for bytes made here
  Bytes (*make)();
  unsigned long long openCeiling = 0;  // while the file opens; 0: the default ceiling
  bool decodable = true;               // by the imaging library and the conversion
};

const Sample kSamples[] = {
    {"PNG", "in.png", "../shared/imagecorpus/png/basn3p04.png", nullptr},
    {"JPEG", "in.jpg", "../shared/imagecorpus/jpeg/hopper_orientation_2.jpg", nullptr},
    {"TIFF", "in.tiff", "../shared/imagecorpus/tiff/copyleft.tiff", nullptr},
    {"GIF", "in.gif", "../shared/imagecorpus/gif/missing_background.gif", nullptr},
#if !defined(_WIN32)
    // The Windows build decodes through the system, which has no JPEG 2000.
    {"JPEG 2000", "in.jp2", "tests/platform/imaging/data/ycc420.jp2", nullptr},
#endif
    {"TGA", "in.tga", "../shared/imagecorpus/tga/cross_scan_line.tga", nullptr},
    {"ICO", "in.ico", "../shared/imagecorpus/ico/hopper.ico", nullptr},
    {"BMP", "in.bmp", nullptr, palettedBmp},
    {"BMP, the module's reader", "in.bmp", nullptr, sixteenBitBmp, kCeilingForTheReaderOnly, false},
};

const Bytes kOldBmp{'o', 'l', 'd', ' ', 'b', 'm', 'p'};
const Bytes kOldPng{'o', 'l', 'd', ' ', 'p', 'n', 'g'};

// The steps of one run, in order; a run stops at the first that fails.
enum class Step { kOpenFile, kOpenMemory, kConvert, kSaveOver, kSaveNew, kExport, kNone };
const char* const kStepNames[] = {"imageFromFile",      "imageFromMemory", "conversion", "save over a file",
                                  "save to a new name", "export",          "no step (same files)"};

struct RunOutcome {
  bool injected = false;  // the call to fail came
  Step failedAt = Step::kNone;
  std::string reason;           // why the step failed, in the words of the module or the library
  std::vector<Bytes> products;  // of each step that succeeded, in order
};

std::string statusWords(const KxString& reason, Kxcore::ErrorStatus status) {
  return reason.toUtf8() + " (status " + std::to_string(int(status)) + ")";
}

// What the thread's failure record holds; empty when nothing was recorded.
std::string recordedReason() {
  const KxFailure failure = kxrxLastFailure();
  return failure.status == Kxcore::eOk ? std::string() : statusWords(failure.reason, failure.status);
}

std::string errorWords(const KxError& error) {
  const auto* file = dynamic_cast<const KxError_FileException*>(&error);
  return statusWords(file ? file->reason() : error.message(), error.code());
}

// An image's shape, palette and the bytes of its pixels, without the padding
// of its rows, which the module's reader keeps as the file has it and the
// imaging library clears.
Bytes imageContent(const KxGiRasterImage& image) {
  Bytes content;
  for (const unsigned value : {image.pixelWidth(), image.pixelHeight(), image.colorDepth()})
    kxtest::put32(content, value);
  const Bytes palette = kxtest::imagePalette(image);
  content.insert(content.end(), palette.begin(), palette.end());
  const Bytes rows = kxtest::imageRows(image);
  const size_t pixelBytes = (size_t(image.pixelWidth()) * image.colorDepth() + 7) / 8;
  for (size_t row = 0; row < image.pixelHeight(); ++row) {
    const auto first = rows.begin() + ptrdiff_t(row * image.scanLineSize());
    content.insert(content.end(), first, first + ptrdiff_t(pixelBytes));
  }
  return content;
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    void* handle = nullptr;
    m_services = KxRxRasterServices::cast(kxrxCreateModuleObject(&handle));
    ASSERT_NE(m_services, nullptr);
    m_services->initModule();
    m_conversion = KxRasterConvertPE::cast(KxGiRasterImage::desc()->queryX(KxRasterConvertPE::desc()));
    ASSERT_NE(m_conversion, nullptr);
  }
  void TearDown() override {
    kxrxTestFailNthCall(0, 0);
    if (!m_services) return;
    m_services->uninitModule();
    m_services->destroyModule();
  }

  // One run in a fresh folder that holds the input, old.bmp and old.png,
  // with the n-th call of the kinds failing (n 0: none). Checks what the run
  // left in the folder.
  RunOutcome runOnce(const Sample& sample, const Bytes& input, uint64_t n, unsigned kinds) {
    const kxtest::TempFolder folder("kxraster_faults");
    const Files files{folder.file(sample.name), folder.file("old.bmp"), folder.file("new.bmp"),
                      folder.file("old.png")};
    kxtest::writeFileBytes(files.in, input);
    kxtest::writeFileBytes(files.oldBmp, kOldBmp);
    kxtest::writeFileBytes(files.oldPng, kOldPng);

    RunOutcome outcome;
    kxrxTestFailNthCall(n, kinds);
    steps(sample, input, files, outcome);
    outcome.injected = kxrxTestFailureInjected();
    kxrxTestFailNthCall(0, 0);

    // The input as it was, each output whole where its step succeeded and as
    // it was (or absent) where it did not, and nothing else: no temporary file.
    const auto done = [&](Step step) { return outcome.failedAt > step; };
    std::set<std::string> expected{sample.name, "old.bmp", "old.png"};
    if (done(Step::kSaveNew)) expected.insert("new.bmp");
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder.path())) found.insert(entry.path().filename().string());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(kxtest::readFileBytes(files.in), input);
    if (done(Step::kSaveOver)) {
      outcome.products.push_back(savedContent(files.oldBmp));
    } else {
      EXPECT_EQ(kxtest::readFileBytes(files.oldBmp), kOldBmp);
    }
    if (done(Step::kSaveNew)) outcome.products.push_back(savedContent(files.newBmp));
    if (done(Step::kExport)) {
      outcome.products.push_back(kxtest::readFileBytes(files.oldPng));
    } else {
      EXPECT_EQ(kxtest::readFileBytes(files.oldPng), kOldPng);
    }
    return outcome;
  }

 private:
  struct Files {
    fs::path in, oldBmp, newBmp, oldPng;
  };

  // A BMP file that a save wrote, as the image it holds.
  Bytes savedContent(const fs::path& file) const {
    const Bytes bytes = kxtest::readFileBytes(file);
    const KxSmartPtr<KxGiRasterImage> image = m_services->imageFromMemory(bytes.data(), uint32_t(bytes.size()));
    if (!image) return bytes;
    return imageContent(*image);
  }

  // Each step that fails records its reason and ends the run.
  void steps(const Sample& sample, const Bytes& input, const Files& files, RunOutcome& outcome) const {
    const auto fail = [&](Step step, const std::string& reason) {
      outcome.failedAt = step;
      outcome.reason = reason;
    };
    try {
      KxSmartPtr<KxGiRasterImage> image;
      {
        std::optional<kxtest::DecodedBytesLimit> ceiling;
        if (sample.openCeiling) ceiling.emplace(sample.openCeiling);
        image = m_services->imageFromFile(kxtest::toKxString(files.in), nullptr);
      }
      if (!image) return fail(Step::kOpenFile, recordedReason());
      outcome.products.push_back(imageContent(*image));

      KxSmartPtr<KxGiRasterImage> memory = image;
      KxSmartPtr<KxGiRasterImage> converted = image;
      if (sample.decodable) {
        memory = m_services->imageFromMemory(input.data(), uint32_t(input.size()));
        if (!memory) return fail(Step::kOpenMemory, recordedReason());
        outcome.products.push_back(imageContent(*memory));

        try {
          converted = m_conversion->convertRasterImage(image.get(), true, 60, 55, 10, 0x336699, false, true,
                                                       false, nullptr, false);
        } catch (const KxError& error) {
          return fail(Step::kConvert, errorWords(error));
        }
        // A conversion that gives up hands the source back and says why.
        if (!converted || converted.get() == image.get()) return fail(Step::kConvert, recordedReason());
        outcome.products.push_back(imageContent(*converted));
      }

      const auto saved = [&](Step step, const KxGiRasterImage& what, const fs::path& to) {
        try {
          if (m_services->saveImageToFile(&what, kxtest::toKxString(to), kBmp, nullptr)) return true;
          fail(step, recordedReason());
        } catch (const KxError& error) {
          fail(step, errorWords(error));
        }
        return false;
      };
      if (!saved(Step::kSaveOver, *converted, files.oldBmp)) return;
      if (!saved(Step::kSaveNew, *image, files.newBmp)) return;

      // What kxhost's export does: the image read as RGBA through its
      // interface, written by the imaging library's PNG writer.
      kxhost::RgbaImage rgba;
      try {
        rgba = kxhost::renderRgba(*memory);
      } catch (const std::exception& error) {
        return fail(Step::kExport, error.what());
      }
      kxrxClearLastFailure();
      if (!Vimg::ImageUtils::writeRgbaPng(kxtest::toKxString(files.oldPng).kwszPtr(), rgba.width, rgba.height,
                                          rgba.pixels.get(), rgba.stride()))
        return fail(Step::kExport, recordedReason());
    } catch (const std::exception& error) {
      ADD_FAILURE() << "an exception escaped the entry of the step after "
                    << (outcome.products.empty() ? "none" : std::to_string(outcome.products.size())) << ": "
                    << error.what();
    }
  }

  KxRxRasterServices* m_services = nullptr;
  KxRasterConvertPE* m_conversion = nullptr;
};

struct SweepCounts {
  uint64_t callsFailed = 0;
  std::map<Step, int> outcomes;  // kNone: the run completed, with the files of a run without the failure
};

TEST_F(FaultSweep, EveryFailureOfEveryFormatEndsCleanWithAReason) {
  const struct {
    const char* name;
    unsigned kinds;
  } sweeps[] = {{"memory", KxFaults::kMemory}, {"files", KxFaults::kFiles}};
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.format);
    const Bytes input = sample.corpus ? kxtest::readFileBytes(sample.corpus) : sample.make();
    ASSERT_FALSE(input.empty());
    const RunOutcome reference = runOnce(sample, input, 0, 0);
    ASSERT_EQ(reference.failedAt, Step::kNone) << reference.reason;

    for (const auto& sweep : sweeps) {
      SCOPED_TRACE(sweep.name);
      SweepCounts counts;
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        const RunOutcome faulty = runOnce(sample, input, n, sweep.kinds);
        if (!faulty.injected) {
          // Past the last counted call: the run is the reference run.
          EXPECT_EQ(faulty.failedAt, Step::kNone) << faulty.reason;
          EXPECT_EQ(faulty.products, reference.products);
          break;
        }
        ++counts.callsFailed;
        ++counts.outcomes[faulty.failedAt];
        if (faulty.failedAt != Step::kNone) {
          EXPECT_FALSE(faulty.reason.empty()) << kStepNames[int(faulty.failedAt)] << " failed without a reason";
        }
        // What the steps before the failure made is what they make without it.
        ASSERT_LE(faulty.products.size(), reference.products.size());
        EXPECT_TRUE(std::equal(faulty.products.begin(), faulty.products.end(), reference.products.begin()))
            << "a step gave other bytes than without the failure; the run stopped at "
            << kStepNames[int(faulty.failedAt)] << ": " << faulty.reason;
        if (HasFailure()) break;
      }
      EXPECT_GT(counts.callsFailed, 0u) << "no call of the kind was counted";
      std::string outcomes;
      for (const auto& [step, count] : counts.outcomes)
        outcomes += (outcomes.empty() ? "" : ", ") + std::string(kStepNames[int(step)]) + " " +
                    std::to_string(count);
      std::printf("[ SWEEP    ] %s, %s: %llu calls failed; the run failed at: %s\n", sample.format, sweep.name,
                  static_cast<unsigned long long>(counts.callsFailed), outcomes.c_str());
      if (HasFailure()) return;
    }
  }
}

}  // namespace
