// The imaging library's file utilities: header information, PNG writing,
// the preview cache's file names and the encoder lookup.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/imaging/bitmap.h"
#include "platform/imaging/png_writer.h"
#include "tests/host_path.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The characters are copied into the returned string while the temporary host string still lives,
// so callers can hold the result or take c_str() of it within one call.
std::u16string pathText(const fs::path& path) { return kxtest::toKxString(path).kwszPtr(); }

// An existing file is cut to nothing first. The stream is a temporary, closed at the end of the
// statement, so the bytes are in the file before the next call looks at it. Zero bytes inside the
// string are written too, since its own length counts.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The order of a directory listing is unspecified, so the callers compare the result with lists of
// a single name. Subfolders are listed like files.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// The value is a path so that Windows can be given its wide form and POSIX its bytes. An earlier
// value is replaced on both, and the new one holds for the whole process until it is set again.
void setEnvironment(const char* name, const fs::path& value) {
#if defined(_WIN32)
  SetEnvironmentVariableW(fs::path(name).c_str(), value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

TEST(ImageUtils, FileInfoRefusesWhatIsNoImage) {
  kxtest::TempFolder folder("kximaging_info");
  writeFile(folder.file("garbage.png"), std::string(64, 'x'));
  writeFile(folder.file("empty.png"), "");
  // A GIF screen of 25700 x 0 with an image descriptor after it: a header
  // of no pixels.
  writeFile(folder.file("no rows.gif"), std::string("GIF87add\0\0\0\0\0,\0d\0\0\0\0\0\0d\0dF744", 29));
  // A folder and an empty name stand beside the missing and damaged files: all of them must fail
  // in the same way, with a status, zeroed fields and a recorded failure.
  std::vector<std::u16string> paths = {pathText(folder.file("missing.png")), pathText(folder.path()),
                                       pathText(folder.file("garbage.png")), pathText(folder.file("empty.png")),
                                       pathText(folder.file("no rows.gif")), u""};
#if !defined(_WIN32)
  // Opening a FIFO must not wait for a writer.
  ASSERT_EQ(::mkfifo(folder.file("fifo.png").c_str(), 0600), 0);
  paths.push_back(pathText(folder.file("fifo.png")));
#endif
  for (const std::u16string& path : paths) {
    // Cleared for each path, so that the failure checked below was recorded for this path and not
    // left by the one before.
    kxrxClearLastFailure();
    const Vimg::ImageInfo info = Vimg::ImageUtils::fastGetImageInfo(path.c_str());
    EXPECT_NE(info.status, 1) << KxString(path.c_str()).toUtf8();
    // The zeros matter most for the GIF: its header does state a width of 25700, which must not be
    // handed on when the height makes the picture empty.
    EXPECT_EQ(info.width, 0u);
    EXPECT_EQ(info.bytesPerPixel, 0);
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk) << KxString(path.c_str()).toUtf8();
    EXPECT_FALSE(Vimg::ImageUtils::checkFileDecodeability(path.c_str(), nullptr)) << KxString(path.c_str()).toUtf8();
  }
  // Null is tried apart from the loop, whose names are std::u16string objects and so can be empty
  // but never null.
  EXPECT_NE(Vimg::ImageUtils::fastGetImageInfo(nullptr).status, 1);
  EXPECT_FALSE(Vimg::ImageUtils::checkFileDecodeability(nullptr, nullptr));
}

// Needs the PNG decoder.
TEST(ImageUtils, FileInfoGivesSizeAndWholeBytesPerPixel) {
  // Bits are rounded up to whole bytes: the 1-bit grey file gives 1, 8-bit RGB gives 24 / 8 = 3,
  // and 8-bit RGBA gives 32 / 8 = 4.
  struct Case {
    const char* file;
    int32_t bytesPerPixel;
  } const cases[] = {{"basn0g01.png", 1}, {"basn2c08.png", 3}, {"basn6a08.png", 4}};
  for (const Case& c : cases) {
    // The corpus is found relative to the working directory, so the test has to be started from a
    // folder beside "shared".
    const std::u16string path = pathText(fs::path("../shared/imagecorpus/png") / c.file);
    const Vimg::ImageInfo info = Vimg::ImageUtils::fastGetImageInfo(path.c_str());
    EXPECT_EQ(info.status, 1) << c.file;
    EXPECT_EQ(info.width, 32u) << c.file;
    EXPECT_EQ(info.height, 32u) << c.file;
    EXPECT_EQ(info.bytesPerPixel, c.bytesPerPixel) << c.file;
    EXPECT_TRUE(Vimg::ImageUtils::checkFileDecodeability(path.c_str(), nullptr)) << c.file;
  }
}

// The name is passed as a string with its length, so a zero within it is part of the name. With
// a.png present and b.png absent, a name cut at the zero would find a file.
TEST(UserBuffer, DecodeFileOpensOnlyTheFileNamed) {
  kxtest::TempFolder folder("kximaging_name");
  writeFile(folder.file("a.png"), std::string(64, 'x'));
  Vimg::Image image;
  kxrxClearLastFailure();
  // Stopping at the zero would open a.png, which is no image.
  EXPECT_NE(image.getUserBuffer()->decodeFile(pathText(folder.file("a.png")) + u'\0' + u"b.png"), 0);
  // The status tells the two ways of failing apart: the name as a whole must fail at opening, not
  // later because the bytes of a.png are no picture.
  EXPECT_EQ(kxrxLastFailure().status, Kxcore::eCantOpenFile);
  EXPECT_NE(image.getUserBuffer()->decodeFile(u""), 0);
}

// The picture written to and read back from a file, through the naming
// chain, as the module opens files.
const Vimg::DibRecord* readBack(const fs::path& file, std::unique_ptr<Vimg::Image>& image) {
  const std::u16string path = pathText(file);
  // The size is in bytes and takes in the terminating zero: a path of 10 UTF-16 units gives 2 * 10
  // + 2 = 22.
  const Vimg::StringBuffer name(path.c_str(), 2 * path.size() + 2, 2);
  image = std::make_unique<Vimg::Image>(new Vimg::FileReadDescriptor(Vimg::FileSpecifier(name, 0)),
                                        Vimg::DataModel::TileSize(5));
  // The record is reached through the image, which is why the image goes back to the caller: it
  // has to be kept for as long as the record is read.
  return image->getUserBuffer()->dibRecord(0);
}

// Needs the PNG decoder.
TEST(ImageUtils, RgbaPngReadsBackAsWritten) {
  kxtest::TempFolder folder("kximaging_png");
  // 3 x 2, rows of 16 bytes (4 of them padding), top row first.
  const uint8_t rows[32] = {255, 0, 0, 255,   0, 255, 0, 128,   0, 0, 255, 0,     9, 9, 9, 9,
                            10, 20, 30, 40,   50, 60, 70, 80,   90, 100, 110, 120, 9, 9, 9, 9};
  // The target exists beforehand, so the write has to replace a file and not merely create one.
  writeFile(folder.file("out.png"), "an older file");
  ASSERT_TRUE(Vimg::ImageUtils::writeRgbaPng(pathText(folder.file("out.png")).c_str(), 3, 2, rows, 16));
  EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"out.png"});  // no temporary file left

  std::unique_ptr<Vimg::Image> image;
  const Vimg::DibRecord* record = readBack(folder.file("out.png"), image);
  ASSERT_NE(record, nullptr);
  std::string format;
  image->getUserBuffer()->formatNameOf(format);
  EXPECT_EQ(format, "PNG");
  ASSERT_EQ(record->bitCount, 32u);
  ASSERT_EQ(record->rowCount, 2u);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) {
      const uint8_t* rgba = rows + y * 16 + x * 4;
      // The bitmap holds its rows bottom first, while the source has the top row first: source row
      // 0 is compared with stored row 1. Each side steps by its own stride, so the source's
      // padding of nines is never compared.
      const uint8_t* bgra = record->bits + (1 - y) * record->stride + x * 4;
      // Red and blue change places and alpha stays last: 50, 60, 70, 80 becomes 70, 60, 50, 80.
      // The blue pixel of alpha 0 must come back as 255, 0, 0, 0, so colours may not be multiplied
      // by alpha on the way.
      const uint8_t expected[4] = {rgba[2], rgba[1], rgba[0], rgba[3]};
      EXPECT_EQ(std::memcmp(bgra, expected, 4), 0) << x << "," << y;
    }
}

// Needs the PNG decoder.
TEST(ImageUtils, PreviewPngKeepsDepthAndPalette) {
  kxtest::TempFolder folder("kximaging_png");
  for (const uint32_t bitCount : {1u, 4u, 8u, 24u, 32u}) {
    // The 4-bit and 8-bit bitmaps also get just two colours, fewer than their indices can name,
    // which is what the palette checks at the end rely on.
    const uint32_t colours = bitCount <= 8 ? 2 : 0;
    auto bitmap = Vimg::Bitmap::create(13, 3, bitCount, colours, 1000);
    ASSERT_TRUE(bitmap);
    // The entries are 0, 7, 200 and 40, 7, 200. Neither is black, so they can't be mistaken for
    // the entries that are filled in on reading.
    for (uint32_t i = 0; i < colours; ++i) bitmap->palette()[i] = Vimg::RgbQuad{uint8_t(40 * i), 7, 200, 0};
    // The bytes of a row that hold pixels, without its padding: 13 pixels take 2 bytes at 1 bit, 7
    // at 4 bits and 39 at 24 bits.
    const uint64_t used = (13ull * bitCount + 7) / 8;
    // With a palette each byte is 0 or 1, so every index lies within the two colours. The deeper
    // rows take 31 * i + y cut to a byte, which differs between neighbouring bytes and between
    // rows.
    for (uint32_t y = 0; y < 3; ++y)
      for (uint64_t i = 0; i < used; ++i) bitmap->row(y)[i] = uint8_t(bitCount <= 8 ? (i + y) % 2 : 31 * i + y);
    bitmap->finish(3);
    const fs::path file = folder.file("depth" + std::to_string(bitCount) + ".png");
    ASSERT_TRUE(Vimg::writePreviewPng(*bitmap, pathText(file))) << bitCount;

    std::unique_ptr<Vimg::Image> image;
    const Vimg::DibRecord* record = readBack(file, image);
    ASSERT_NE(record, nullptr) << bitCount;
    EXPECT_EQ(record->bitCount, bitCount);
    // Fatal, because the comparison below runs over 3 * stride bytes of both buffers and would
    // misalign the rows, or run past the shorter one, if the strides differed.
    ASSERT_EQ(record->stride, bitmap->stride());
    EXPECT_EQ(std::memcmp(record->bits, bitmap->bits(), size_t(3 * record->stride)), 0) << bitCount;
    if (colours == 0) continue;
    // Indices the bitmap has no colour for read black.
    ASSERT_EQ(record->bitmapInfo->bmiHeader.biClrUsed, 1u << bitCount);
    // Eight bytes are the two entries of four bytes each that the bitmap was given.
    EXPECT_EQ(std::memcmp(record->bitmapInfo->bmiColors, bitmap->palette(), 8), 0) << bitCount;
    // A 1-bit palette ends at entry 1, so there is an entry 2 to look at only from 4 bits on.
    if (bitCount > 1) {
      EXPECT_EQ(record->bitmapInfo->bmiColors[2].rgbRed, 0) << bitCount;
    }
  }
}

TEST(ImageUtils, Jpeg2000ThumbnailIsAPngOfTheFile) {
  kxtest::TempFolder folder("kximaging_jp2_thumbnail");
  const fs::path thumbnail = folder.file("thumbnail.png");
  const bool written =
      Vimg::ImageUtils::getJP2Thumbnail(pathText("../shared/imagecorpus/jp2/test-card-lossless.jp2").c_str(),
                                        pathText(thumbnail).c_str());
#if defined(_WIN32)
  // This build has no JPEG 2000 codec.
  EXPECT_FALSE(written);
  EXPECT_FALSE(kxrxLastFailure().reason.isEmpty());
#else
  ASSERT_TRUE(written) << kxrxLastFailure().reason.toUtf8();
  std::unique_ptr<Vimg::Image> image;
  const Vimg::DibRecord* record = readBack(thumbnail, image);
  ASSERT_NE(record, nullptr);
  // The preview's size, as GetThumbnailEx renders it, so that the cache
  // holds previews of one size: this 640 x 480 file enlarged.
  EXPECT_EQ(image->size().width, 1920);
  // Both sides grow threefold, 640 to 1920 and 480 to 1440, so the proportions are kept.
  EXPECT_EQ(image->size().height, 1440);
#endif
  // Only JPEG 2000 files have thumbnails of their own.
  const fs::path none = folder.file("none.png");
  // This PNG is a sound picture of the corpus, so the refusal is about its format and not about
  // damage.
  EXPECT_FALSE(Vimg::ImageUtils::getJP2Thumbnail(pathText("../shared/imagecorpus/png/basn2c08.png").c_str(),
                                                 pathText(none).c_str()));
  EXPECT_FALSE(fs::exists(none));
}

TEST(ImageUtils, FailedPngWritesLeaveNoFile) {
  kxtest::TempFolder folder("kximaging_png");
  // The folder takes the name that one case tries to write to, and is also the one entry that must
  // be left after every case.
  fs::create_directory(folder.file("taken.png"));
  const uint8_t rows[8] = {};
  // Each case spoils one thing in a call of two pixels and one row. Two RGBA pixels need 2 * 4 = 8
  // bytes, so a stride of 7 is one byte short.
  struct Case {
    const char* what;
    fs::path target;
    const uint8_t* rows;
    uint32_t width;
    size_t stride;
  } const cases[] = {
      {"into a missing folder", folder.file("missing") / "out.png", rows, 2, 8},
      {"over a folder", folder.file("taken.png"), rows, 2, 8},
      {"without rows", folder.file("out.png"), nullptr, 2, 8},
      {"rows shorter than the width", folder.file("out.png"), rows, 2, 7},
      {"no width", folder.file("out.png"), rows, 0, 8},
  };
  for (const Case& c : cases) {
    kxrxClearLastFailure();
    EXPECT_FALSE(Vimg::ImageUtils::writeRgbaPng(pathText(c.target).c_str(), c.width, 1, c.rows, c.stride)) << c.what;
    EXPECT_NE(kxrxLastFailure().status, Kxcore::eOk) << c.what;
    // This rules out a half-written out.png, a leftover temporary file and a "missing" folder
    // created on the way.
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"taken.png"}) << c.what;
  }
}

TEST(ImageUtils, PngFileStartsWithItsSignature) {
  kxtest::TempFolder folder("kximaging_png");
  const uint8_t rows[4] = {1, 2, 3, 4};
  ASSERT_TRUE(Vimg::ImageUtils::writeRgbaPng(pathText(folder.file("out.png")).c_str(), 1, 1, rows, 4));
  std::ifstream in(folder.file("out.png"), std::ios::binary);
  // Zeroed, so that a missing or short file fails the comparison instead of leaving bytes
  // undefined.
  char signature[8] = {};
  in.read(signature, 8);
  EXPECT_EQ(std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8), 0);
}

// Points the cache's root at a temporary folder, so that the tests stay out of the user's own
// cache. The variable is set in the constructor, which runs anew for each test, so a test may
// change it without upsetting the next. The folders below the root are left for the code under
// test to create.
class PreviewCache : public ::testing::Test {
 protected:
  PreviewCache() : folder_("kximaging_cache") {
#if defined(_WIN32)
    setEnvironment("LOCALAPPDATA", cache());
#else
    setEnvironment("XDG_CACHE_HOME", cache());
#endif
    fs::create_directory(cache());
    writeFile(source(), "some image bytes");
  }
  fs::path cache() const { return folder_.file("cache"); }
  fs::path previews() const { return cache() / "kxraster" / "previews"; }
  fs::path source() const { return folder_.file("scan.tif"); }
  std::u16string cacheFileOf(const fs::path& path) const {
    // Starts with text in it, so that a refusal has to empty the string: the tests take an empty
    // result as the sign of failure.
    std::u16string cacheFile = u"stale";
    Vimg::GetMd5TempFile(pathText(path).c_str(), cacheFile);
    return cacheFile;
  }

  kxtest::TempFolder folder_;
};

TEST_F(PreviewCache, NameFollowsPathSizeAndModificationTime) {
  const std::u16string first = cacheFileOf(source());
  ASSERT_FALSE(first.empty());
  // An unchanged file must keep its name, or a preview stored earlier would not be found again.
  EXPECT_EQ(cacheFileOf(source()), first);
  const fs::path named = fs::path(first);
  EXPECT_EQ(named.parent_path(), previews());
  EXPECT_EQ(named.extension(), ".png");
  EXPECT_EQ(named.stem().string().find_first_not_of("0123456789abcdef"), std::string::npos);
  // An MD5 digest has 16 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(named.stem().string().size(), 32u);

  // Each of size and time alone makes a new name.
  const fs::file_time_type modified = fs::last_write_time(source());
  writeFile(source(), "some image bytes, and more");
  // Rewriting the file moved its time as well. Putting the old time back leaves the size, now 26
  // bytes instead of 16, as the one difference.
  fs::last_write_time(source(), modified);
  const std::u16string resized = cacheFileOf(source());
  EXPECT_NE(resized, first);
  fs::last_write_time(source(), modified + std::chrono::seconds(5));
  const std::u16string touched = cacheFileOf(source());
  EXPECT_NE(touched, resized);
  EXPECT_NE(touched, first);
  fs::copy_file(source(), folder_.file("other.tif"));
  // The copy now agrees with the source in size and time, so only its path can make the name
  // differ.
  fs::last_write_time(folder_.file("other.tif"), fs::last_write_time(source()));
  EXPECT_NE(cacheFileOf(folder_.file("other.tif")), touched);

  EXPECT_EQ(cacheFileOf(folder_.file("missing.tif")), u"");
}

#if !defined(_WIN32)
TEST_F(PreviewCache, FoldersArePrivateToTheUser) {
  // Asking for a name is what creates the two folders, so this has to come before their modes are
  // read.
  ASSERT_FALSE(cacheFileOf(source()).empty());
  for (const fs::path& level : {cache() / "kxraster", previews()}) {
    struct stat status {};
    // lstat describes the entry itself, so a link in a folder's place would not pass on the
    // strength of its target.
    ASSERT_EQ(::lstat(level.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << level;
  }
}

TEST_F(PreviewCache, RefusesFoldersOthersCanReach) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas can't capture anything and get all the paths they
    // need as arguments.
    void (*spoil)(const fs::path& kxraster, const fs::path& previews, const fs::path& elsewhere);
  };
  std::vector<Case> cases = {
      {"previews open to others", [](const fs::path&, const fs::path& p, const fs::path&) { ::chmod(p.c_str(), 0755); }},
      {"kxraster writable by the group", [](const fs::path& k, const fs::path&, const fs::path&) { ::chmod(k.c_str(), 0770); }},
      {"previews a link", [](const fs::path&, const fs::path& p, const fs::path& e) {
         // fs::remove takes away a folder only when it is empty. This one is, since asking for a
         // name writes no preview.
         fs::remove(p);
         fs::create_directory_symlink(e, p);
       }},
  };
  // Only root can give a folder to another user.
  if (::geteuid() == 0)
    cases.push_back({"previews of another user",
                     [](const fs::path&, const fs::path& p, const fs::path&) { ASSERT_EQ(::chown(p.c_str(), 4321, 4321), 0); }});
  for (const Case& c : cases) {
    // Each case starts from folders made afresh, so that the damage of the one before is gone, and
    // the call after it shows that they are accepted before they are spoiled.
    fs::remove_all(cache() / "kxraster");
    ASSERT_FALSE(cacheFileOf(source()).empty()) << c.what;
    // The link's target belongs to the same user and gets mode 0700, so that case can be refused
    // only for being a link.
    const fs::path elsewhere = folder_.file("elsewhere");
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    c.spoil(cache() / "kxraster", previews(), elsewhere);
    kxrxClearLastFailure();
    EXPECT_EQ(cacheFileOf(source()), u"") << c.what;
    EXPECT_EQ(kxrxLastFailure().status, Kxcore::eCantOpenFile) << c.what;
  }
}

// Every PNG in the cache is the user's alone, whichever writer made it: a
// reduced decoding's preview, or GDI+'s save of one under a name of its own
// there. A PNG written anywhere else gets the mode any new file gets.
TEST_F(PreviewCache, PreviewFilesAreTheUsersAlone) {
  // The destructor puts the old mask back even when a failed ASSERT leaves the test early. Under
  // 022 a new file asked for with 0666 gets 0644, the mode expected outside the cache, while 0600
  // has to be chosen by the writer.
  struct MaskFor {
    explicit MaskFor(mode_t mask) : saved(::umask(mask)) {}
    ~MaskFor() { ::umask(saved); }
    mode_t saved;
  } const mask(022);
  // Two pixels of 24 bits take 6 bytes, padded to 8 in a DIB, so the two rows need the 16 bytes
  // below.
  const Vimg::BitmapInfo info{{40, 2, 2, 1, 24, 0, 0, 0, 0, 0, 0}, {}};
  const uint8_t rows[16] = {};
  const fs::path jpeg = "../shared/imagecorpus/jpeg/hopper.jpg";
  // Creates the previews folder, which the case that writes straight into it needs.
  ASSERT_FALSE(cacheFileOf(source()).empty());
  const struct {
    const char* what;
    std::function<fs::path()> write;
    unsigned mode;
  } cases[] = {
      {"a reduced decoding's preview",
       [&] {
         void* bitmap = nullptr;
         EXPECT_EQ(Vimg::ImageUtils::GetThumbnailEx(pathText(jpeg).c_str(), &bitmap), 0);
         Vimg::deleteBitmapHandle(bitmap);
         // Rendering the thumbnail leaves its PNG in the cache as a side effect. Asking for the
         // name again finds it, because the JPEG's path, size and time are unchanged.
         return fs::path(cacheFileOf(jpeg));
       },
       0600},
      {"GDI+'s save of a preview",
       [&] {
         const fs::path part = previews() / "0123.png.part42";
         EXPECT_TRUE(Vimg::ImageUtils::writeDibPng(pathText(part).c_str(), &info, rows));
         return part;
       },
       0600},
      {"a DIB saved elsewhere",
       [&] {
         EXPECT_TRUE(Vimg::ImageUtils::writeDibPng(pathText(folder_.file("saved.png")).c_str(), &info, rows));
         return folder_.file("saved.png");
       },
       0644},
      {"an export",
       [&] {
         EXPECT_TRUE(Vimg::ImageUtils::writeRgbaPng(pathText(folder_.file("export.png")).c_str(), 1, 1, rows, 4));
         return folder_.file("export.png");
       },
       0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path written = c.write();
    struct stat status {};
    ASSERT_EQ(::stat(written.c_str(), &status), 0) << written;
    EXPECT_EQ(status.st_mode & 0777, c.mode);
  }
}

TEST_F(PreviewCache, RelativeCacheHomeFallsBackToHome) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The XDG rules have relative paths ignored, and the default is then .cache under HOME.
  setEnvironment("XDG_CACHE_HOME", "relative/cache");
  setEnvironment("HOME", folder_.file("home"));
  fs::create_directory(folder_.file("home"));
  const std::u16string named = cacheFileOf(source());
  // Put back before the check, so that HOME is the user's again whatever the outcome.
  setEnvironment("HOME", home);
  EXPECT_EQ(fs::path(named).parent_path(), folder_.file("home") / ".cache" / "kxraster" / "previews");
}
#endif

TEST(EncoderClassId, FindsThePngEncoderAndNothingUnknown) {
  Vimg::Guid clsid{};
  EXPECT_GE(Vimg::GetEncoderClassID(u"image/png", &clsid), 0);
  // The class identifier that GDI+ gives its built-in PNG encoder.
  const Vimg::Guid png{0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
  EXPECT_EQ(std::memcmp(&clsid, &png, sizeof clsid), 0);
  // Filled with marks, so that a failed lookup that wrote to its output would show.
  Vimg::Guid untouched{1, 2, 3, {4}};
  EXPECT_EQ(Vimg::GetEncoderClassID(u"image/x-none", &untouched), -1);
  EXPECT_EQ(untouched.data1, 1u);
  EXPECT_EQ(Vimg::GetEncoderClassID(nullptr, &untouched), -1);
}

}  // namespace
