#include "image/ex_gi_raster_image_main.h"

#include <algorithm>
#include <cstring>

#include "host/kx_object_impl.h"
#include "host/kxerror.h"
#include "image/ex_gi_raster_image.h"

namespace {

// The colour table follows the 40-byte header of the BITMAPINFO.
const uint8_t* colorTable(const Vimg::DibRecord& record) {
  return reinterpret_cast<const uint8_t*>(record.bitmapInfo) + sizeof(Vimg::BitmapInfoHeader);
}

}  // namespace

KxExGiRasterImageMain::KxExGiRasterImageMain() {
  m_loaded.attach(KxRxObjectImpl<KxExGiImageImpl>::createObject());
}

KxExGiRasterImageMain::KxExGiRasterImageMain(const KxSmartPtr<KxExGiImageImpl>& loaded) : m_loaded(loaded) {}

KxExGiRasterImageMain::~KxExGiRasterImageMain() = default;

KxSmartPtr<KxExGiRasterImageMain> KxExGiRasterImageMain::create() {
  KxSmartPtr<KxExGiRasterImageMain> view;
  view.attach(KxRxObjectImpl<KxExGiRasterImageMain>::createObject());
  return view;
}

bool KxExGiRasterImageMain::openFile(const KxString& path) { return m_loaded->loadFile(path.kwszPtr()); }

bool KxExGiRasterImageMain::loadFromMemory(const void* data, uint32_t size) {
  return m_loaded->loadFromMemory(data, size);
}

KxRxObject* KxExGiRasterImageMain::clone() const {
  KxExGiRasterImageMain* copy = KxRxObjectImpl<KxExGiRasterImageMain>::createObject(m_loaded);
  copy->setParams(params());
  return copy;
}

unsigned KxExGiRasterImageMain::pixelWidth() const { return m_loaded->width(); }
unsigned KxExGiRasterImageMain::pixelHeight() const { return m_loaded->height(); }

unsigned KxExGiRasterImageMain::realPixelWidth() const {
  const Vimg::Image* image = m_loaded->currentImage();
  return image ? unsigned(image->size().width) : 0;
}

unsigned KxExGiRasterImageMain::realPixelHeight() const {
  const Vimg::Image* image = m_loaded->currentImage();
  return image ? unsigned(image->size().height) : 0;
}

bool KxExGiRasterImageMain::usingOriRaster() const {
  m_loaded->image();
  return m_loaded->isUsingFullImage();
}

unsigned char KxExGiRasterImageMain::defaultResolution(double& x, double& y) const {
  return m_loaded->resolution(x, y);
}

unsigned KxExGiRasterImageMain::colorDepth() const {
  const Vimg::DibRecord* record = m_loaded->dibRecord();
  return record ? record->bitCount : 32;
}

// No more entries than the colour table holds, whatever the header counts.
unsigned KxExGiRasterImageMain::numColors() const {
  const Vimg::DibRecord* record = m_loaded->dibRecord();
  if (!record || !record->bitmapInfo) return 0;
  return unsigned(std::min<uint64_t>(record->bitmapInfo->bmiHeader.biClrUsed, record->colorTableSize / 4));
}

// Red lands in the low byte.
unsigned KxExGiRasterImageMain::color(unsigned index) const {
  if (index >= numColors()) return 0;
  const uint8_t* entry = colorTable(*m_loaded->dibRecord()) + size_t(index) * 4;
  return unsigned(entry[3]) << 24 | unsigned(entry[0]) << 16 | unsigned(entry[1]) << 8 | entry[2];
}

unsigned KxExGiRasterImageMain::paletteDataSize() const { return 4 * numColors(); }

// numColors keeps the copy within the colour table.
void KxExGiRasterImageMain::paletteData(unsigned char* dst) const {
  const unsigned size = paletteDataSize();
  if (!dst || size == 0) return;
  std::memcpy(dst, colorTable(*m_loaded->dibRecord()), size);
}

// Callers size dst with scanLineSize: rows longer than that are not copied,
// and a request past the rows there are copies nothing at all. A preview's
// rows are shorter and fewer than the ones the view reports: each row asked
// for within the reported height gets the preview's row, if it has one, and
// zeros after it.
void KxExGiRasterImageMain::scanLines(unsigned char* dst, unsigned firstLine, unsigned numLines) const {
  const Vimg::DibRecord* record = m_loaded->dibRecord();
  if (!dst || !record || !record->bits) return;
  if (!m_loaded->isUsingFullImage()) {
    const unsigned height = pixelHeight();
    if (firstLine > height || numLines > height - firstLine) return;
    const uint64_t rowSize = scanLineSize();
    const uint64_t kept = std::min<uint64_t>(record->stride, rowSize);
    for (uint64_t row = 0; row < numLines; ++row) {
      uint8_t* out = dst + row * rowSize;
      const uint64_t line = uint64_t(firstLine) + row;
      const uint64_t copied = line < record->rowCount ? kept : 0;
      if (copied) std::memcpy(out, record->bits + line * record->stride, size_t(copied));
      std::memset(out + copied, 0, size_t(rowSize - copied));
    }
    return;
  }
  if (firstLine > record->rowCount || numLines > record->rowCount - firstLine) return;
  if (record->stride > scanLineSize()) return;
  std::memcpy(dst, record->bits + uint64_t(firstLine) * record->stride, size_t(uint64_t(numLines) * record->stride));
}

// Only rows that are exactly what the image reports may be read in place:
// never those of a preview standing for a larger file, whose rows are
// shorter and fewer than the size the view reports.
const unsigned char* KxExGiRasterImageMain::scanLinesAddr() const {
  const Vimg::DibRecord* record = m_loaded->dibRecord();
  if (!m_loaded->isUsingFullImage() || !record || !record->bits) return nullptr;
  if (record->rowCount != pixelHeight() || record->stride != scanLineSize()) return nullptr;
  return record->bits;
}

PixelFormatInfo KxExGiRasterImageMain::pixelFormat() const { return bmpPixelFormat(numColors(), colorDepth()); }

unsigned KxExGiRasterImageMain::scanLineAlignment() const { return 4; }

const KxString& KxExGiRasterImageMain::sourceFileName() const { return KxGiRasterImage::sourceFileName(); }

void* KxExGiRasterImageMain::internalData() const { return static_cast<KxExGiImage*>(m_loaded.get()); }

unsigned KxExGiRasterImageMain::supportedParams() const { return kParamA | kParamB; }

void KxExGiRasterImageMain::setSourceFileName(const KxString& name) {
  KxGiRasterImageParam::setSourceFileName(name);
}

bool waitForFullImage(const KxGiRasterImage& image) {
  if (const auto* view = dynamic_cast<const KxExGiRasterImageMain*>(&image))
    return view->loadedImage().waitForFullImage();
  if (image.usingOriRaster()) return true;
  kxrxSetLastFailure(Kxcore::eNotApplicable, u"the image is a preview, not the full picture it stands for");
  return false;
}
