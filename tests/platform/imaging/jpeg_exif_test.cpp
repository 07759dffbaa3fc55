// A JPEG's Exif orientation and resolution, applied alike wherever JPEG is
// decoded: through libjpeg, and around WIC on Windows.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "platform/imaging/codecs.h"
#include "tests/platform/imaging/exif_files.h"

namespace {

using namespace kxtest;
using Vimg::Bitmap;

std::vector<uint8_t> corpusJpeg(const std::string& name) { return readBytes(kImageCorpus + "jpeg/" + name); }

// The JPEG's picture, read from a file and from memory, is `stored` shown
// as the orientation says, and its header alone gives the shown size.
void expectOriented(const TempFolder& folder, const std::vector<uint8_t>& jpeg, Bitmap& stored, uint32_t orientation) {
  const FileAndMemory copies(folder, jpeg, jpeg.size());
  for (const Vimg::ByteSource* input : copies.inputs()) {
    SCOPED_TRACE(input == copies.inputs()[0] ? "from a file" : "from memory");
    ASSERT_TRUE(input);
    kxrxClearLastFailure();
    std::unique_ptr<Bitmap> shown = Vimg::decodeJpeg(*input);
    ASSERT_TRUE(shown) << failureReason();
    EXPECT_EQ(pixelsNotOriented(*shown, stored, orientation), 0u)
        << "orientation " << orientation << ": " << shown->width() << " x " << shown->height();
    Vimg::HeaderInfo info;
    ASSERT_TRUE(Vimg::readJpegInfo(*input, info)) << failureReason();
    EXPECT_EQ(info.width, shown->width());
    EXPECT_EQ(info.height, shown->height());
  }
}

// Colour (4:2:0, 480 x 360: stored rows in several blocks), grey and CMYK
// (read a row at a time), each with an Exif segment of every orientation,
// against the picture with orientation 1 turned by hand.
TEST(JpegExif, OrientationTurnsTheStoredPixels) {
  TempFolder folder("kx_jpeg_exif");
  for (const char* name : {"flower.jpg", "hopper_gray.jpg", "pil_sample_cmyk.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> base = corpusJpeg(name);
    ASSERT_FALSE(base.empty());
    std::unique_ptr<Bitmap> stored = decodeBytes(Vimg::decodeJpeg, withSegments(base, {{0xE1, orientationExif(1)}}));
    ASSERT_TRUE(stored) << failureReason();
    for (uint32_t orientation = 1; orientation <= 8; ++orientation)
      expectOriented(folder, withSegments(base, {{0xE1, orientationExif(orientation)}}), *stored, orientation);
  }
}

// An Exif segment that is damaged, or not the first one, or no Exif at all,
// turns nothing (or what its one readable directory says) and reads nothing
// outside itself.
TEST(JpegExif, DamagedOrLaterExifSegmentsTurnNothing) {
  const std::vector<uint8_t> six = orientationExif(6);  // the directory at 14, its entry at 16
  auto changed = [&six](size_t at, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> body = six;
    std::copy(bytes.begin(), bytes.end(), body.begin() + std::ptrdiff_t(at));
    return body;
  };
  const std::vector<uint8_t> cut(six.begin(), six.begin() + 16 + 8);
  const std::string xmpText = "http://ns.adobe.com/xap/1.0/";
  std::vector<uint8_t> xmp(xmpText.begin(), xmpText.end());
  xmp.push_back(0);
  xmp.insert(xmp.end(), six.begin(), six.end());  // Exif's bytes, but not at the start
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    uint32_t shows;
  };
  const Case cases[] = {
      {"cut inside the orientation's entry", {{0xE1, cut}}, 1},
      {"the signature alone", {{0xE1, {'E', 'x', 'i', 'f', 0, 0}}}, 1},
      {"directory past the end", {{0xE1, changed(10, {0xE8, 3, 0, 0})}}, 1},
      {"directory at the largest offset", {{0xE1, changed(10, {0xFF, 0xFF, 0xFF, 0xFF})}}, 1},
      {"byte order mark neither II nor MM", {{0xE1, changed(6, {'I', 'M'})}}, 1},
      {"BigTIFF's 43 for 42", {{0xE1, changed(8, {43})}}, 1},
      {"orientation 0", {{0xE1, orientationExif(0)}}, 1},
      {"orientation 9", {{0xE1, orientationExif(9)}}, 1},
      {"orientation of the wrong type", {{0xE1, changed(18, {kExifRational})}}, 1},
      // What lies wholly inside is read: the one entry of 300 claimed.
      {"more entries claimed than the segment holds", {{0xE1, changed(14, {0x2C, 1})}}, 6},
      // Only the first directory is read: a link back to it loops nowhere.
      {"next directory link pointing at itself", {{0xE1, exifBody({{kOrientationTag, kExifShort, {6}}}, false, 8)}}, 6},
      {"big-endian", {{0xE1, exifBody({{kOrientationTag, kExifShort, {6}}}, true)}}, 6},
      {"after an XMP segment", {{0xE1, xmp}, {0xE1, six}}, 6},
      {"the second of two Exif segments", {{0xE1, orientationExif(3)}, {0xE1, six}}, 3},
  };
  TempFolder folder("kx_jpeg_exif_damaged");
  const std::vector<uint8_t> base = corpusJpeg("flower.jpg");
  ASSERT_FALSE(base.empty());
  std::unique_ptr<Bitmap> stored = decodeBytes(Vimg::decodeJpeg, withSegments(base, {}));
  ASSERT_TRUE(stored) << failureReason();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectOriented(folder, withSegments(base, c.segments), *stored, c.shows);
  }
}

// A file that ends inside its Exif segment has no frame: a reason, from a
// file and from memory, wherever it ends.
TEST(JpegExif, FileEndingInsideTheExifSegmentFailsWithAReason) {
  const std::vector<uint8_t> jpeg = withSegments(corpusJpeg("hopper.jpg"), {{0xE1, orientationExif(6)}});
  TempFolder folder("kx_jpeg_exif_cut");
  for (size_t length = 3; length < 4 + orientationExif(6).size() + 2; ++length) {
    const FileAndMemory copies(folder, jpeg, length);
    for (const Vimg::ByteSource* input : copies.inputs()) {
      SCOPED_TRACE(testing::Message() << length << " bytes" << (input == copies.inputs()[0] ? " of a file" : " in memory"));
      ASSERT_TRUE(input);
      kxrxClearLastFailure();
      EXPECT_FALSE(Vimg::decodeJpeg(*input));
      EXPECT_FALSE(failureReason().empty());
      Vimg::HeaderInfo info;
      kxrxClearLastFailure();
      EXPECT_FALSE(Vimg::readJpegInfo(*input, info));
      EXPECT_FALSE(failureReason().empty());
    }
  }
}

std::vector<uint8_t> resolutionExif(std::vector<uint32_t> x, std::vector<uint32_t> y, int unit, uint32_t orientation = 1) {
  std::vector<ExifTag> tags = {{kOrientationTag, kExifShort, {orientation}},
                               {kXResolutionTag, kExifRational, std::move(x)},
                               {kYResolutionTag, kExifRational, std::move(y)}};
  if (unit) tags.push_back({kResolutionUnitTag, kExifShort, {uint32_t(unit)}});
  return exifBody(tags, true);
}

// Exif's resolution where JFIF states none with a unit; JFIF's where it
// does; both swapped with the axes by a turning orientation.
TEST(JpegExif, ResolutionFromExifWhereJfifStatesNone) {
  const std::vector<uint8_t> base = corpusJpeg("hopper.jpg");
  ASSERT_FALSE(base.empty());
  std::vector<uint8_t> pastTheEnd = resolutionExif({300, 1}, {300, 1}, 2);
  pastTheEnd.resize(pastTheEnd.size() - 4);  // the last denominator cut off
  struct Case {
    const char* what;
    std::vector<uint8_t> jpeg;
    int unit;  // 1 dots per inch, 2 per centimetre, 0 none
    double x, y;
  };
  const Case cases[] = {
      {"Exif only, 300 dpi", withSegments(base, {{0xE1, resolutionExif({300, 1}, {300, 1}, 2)}}), 1, 300, 300},
      {"Exif only, in centimetres", withSegments(base, {{0xE1, resolutionExif({236, 2}, {59, 1}, 3)}}), 2, 118, 59},
      {"Exif without a unit: inches", withSegments(base, {{0xE1, resolutionExif({300, 1}, {150, 1}, 0)}}), 1, 300, 150},
      {"Exif of unit none", withSegments(base, {{0xE1, resolutionExif({300, 1}, {300, 1}, 1)}}), 0, 0, 0},
      {"Exif of an unknown unit", withSegments(base, {{0xE1, resolutionExif({300, 1}, {300, 1}, 4)}}), 0, 0, 0},
      {"Exif's denominators zero", withSegments(base, {{0xE1, resolutionExif({300, 0}, {300, 0}, 2)}}), 0, 0, 0},
      {"Exif's zero dpi", withSegments(base, {{0xE1, resolutionExif({0, 1}, {0, 1}, 2)}}), 0, 0, 0},
      {"Exif's Y past the segment's end", withSegments(base, {{0xE1, pastTheEnd}}), 0, 0, 0},
      {"Exif with X only",
       withSegments(base, {{0xE1, exifBody({{kXResolutionTag, kExifRational, {300, 1}}})}}), 0, 0, 0},
      {"JFIF and Exif disagreeing: JFIF wins",
       withSegments(base, {{0xE0, jfifBody(1, 72, 72)}, {0xE1, resolutionExif({300, 1}, {300, 1}, 2)}}), 1, 72, 72},
#if defined(_WIN32)
      // WIC gives JFIF's density in dots per inch.
      {"JFIF in centimetres and Exif: JFIF wins",
       withSegments(base, {{0xE0, jfifBody(2, 40, 40)}, {0xE1, resolutionExif({300, 1}, {300, 1}, 2)}}), 1, 101.6, 101.6},
#else
      {"JFIF in centimetres and Exif: JFIF wins",
       withSegments(base, {{0xE0, jfifBody(2, 40, 40)}, {0xE1, resolutionExif({300, 1}, {300, 1}, 2)}}), 2, 40, 40},
#endif
      {"JFIF of aspect only, and Exif",
       withSegments(base, {{0xE0, jfifBody(0, 1, 1)}, {0xE1, resolutionExif({300, 1}, {300, 1}, 2)}}), 1, 300, 300},
      {"Exif turned a quarter", withSegments(base, {{0xE1, resolutionExif({300, 1}, {150, 1}, 2, 6)}}), 1, 150, 300},
      {"JFIF turned a quarter",
       withSegments(base, {{0xE0, jfifBody(1, 300, 150)}, {0xE1, orientationExif(8)}}), 1, 150, 300},
      {"JFIF mirrored", withSegments(base, {{0xE0, jfifBody(1, 300, 150)}, {0xE1, orientationExif(2)}}), 1, 300, 150},
      // Cameras' files as they are: Exif only, big-endian, in centimetres;
      // Exif only in inches; JFIF's 72 dpi and Exif's 180.
      {"exif-200dpcm.jpg", corpusJpeg("exif-200dpcm.jpg"), 2, 200, 200},
      {"pil_sample_cmyk.jpg", corpusJpeg("pil_sample_cmyk.jpg"), 1, 72, 72},
      {"flower.jpg", corpusJpeg("flower.jpg"), 1, 72, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bitmap> bitmap = decodeBytes(Vimg::decodeJpeg, c.jpeg);
    ASSERT_TRUE(bitmap) << failureReason();
    EXPECT_EQ(bitmap->resolutionUnit(), c.unit);
    EXPECT_NEAR(bitmap->record()->resolutionX, c.x, 1e-9);
    EXPECT_NEAR(bitmap->record()->resolutionY, c.y, 1e-9);
  }
}

}  // namespace
