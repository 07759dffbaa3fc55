#include "loader/ex_gi_image_impl.h"

#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "host/kxerror.h"

KxExGiImageImpl::KxExGiImageImpl() = default;

// A stored DIB stays the host's.
KxExGiImageImpl::~KxExGiImageImpl() {
  m_currentImage.reset();
  leaveBackgroundLoad();
}

Vimg::Image* KxExGiImageImpl::image() {
  if (m_loadMode == 2 && m_state == State::kPreviewWaiting) pollBackgroundLoader();
  return m_currentImage.get();
}

// What the wait meets on its way (pixels that cannot be attached, a decode
// that fails) is what tells why it failed; once it has the full image, the
// thread's failure record is clear.
bool KxExGiImageImpl::waitForFullImage() {
  if (!showsPreview()) return true;
  kxrxClearLastFailure();
  // Short against the decode of a large file, and long enough that the wait
  // takes no processor time to speak of.
  constexpr auto kPollPause = std::chrono::milliseconds(10);
  while (m_state == State::kPreviewWaiting) {
    pollBackgroundLoader();
    if (m_state == State::kPreviewWaiting) std::this_thread::sleep_for(kPollPause);
  }
  // Any failed load is decoded here, also one the poll could not decode
  // here for a loader that could not deliver.
  if (m_state == State::kFailed) decodeHere();
  if (!showsPreview()) {
    kxrxClearLastFailure();
    return true;
  }
  const KxFailure met = kxrxLastFailure();
  const bool known = met.status != Kxcore::eOk && !met.reason.isEmpty();
  kxrxSetLastFailure(met.status != Kxcore::eOk ? met.status : Kxcore::eInvalidImageData,
                     KxString(u"the full image did not come from its loader, nor can it be decoded here: ") +
                         (known ? met.reason : KxString(u"the file does not decode")));
  return false;
}

// The transitions of State, and the only assignments of m_state.

void KxExGiImageImpl::replaceImage(std::unique_ptr<Vimg::Image> image) {
  leaveBackgroundLoad();
  m_sourceFormat.clear();
  m_currentImage = std::move(image);
  m_reloadPath.setEmpty();
  m_state = m_currentImage ? State::kDirect : State::kEmpty;
}

void KxExGiImageImpl::dropImage() {
  m_currentImage.reset();
  if (m_state == State::kDirect) m_state = State::kEmpty;
}

void KxExGiImageImpl::showPreview(std::unique_ptr<Vimg::Image> preview,
                                  std::shared_ptr<KxLoader::PendingLoadRecord> load, std::string format) {
  m_currentImage = std::move(preview);
  m_backgroundLoad = std::move(load);
  m_sourceFormat = std::move(format);
  m_state = State::kPreviewWaiting;
}

void KxExGiImageImpl::takeOver(std::unique_ptr<Vimg::Image> full, std::shared_ptr<Vimg::Image> keeper) {
  m_currentImage = std::move(full);
  KxLoader::PendingLoadRecord& load = *m_backgroundLoad;
  const KxLoader::Registry::Locked held = KxLoader::registry.lock();
  if (!load.pixelsKeeper) load.pixelsKeeper = std::move(keeper);
  ++load.userCount;
  --load.previewCount;
  m_state = State::kFullFromLoader;
}

void KxExGiImageImpl::failBackgroundLoad(KxFailure why) {
  m_loadOk = false;
  leaveBackgroundLoad();
  m_state = State::kFailed;
  if (why.status != Kxcore::eOk) kxrxSetLastFailure(why.status, why.reason);
  else kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the full image cannot be had");
}

void KxExGiImageImpl::giveUpBackgroundLoad(std::shared_ptr<KxLoader::PendingLoadRecord> load) {
  m_backgroundLoad = std::move(load);
  m_state = State::kPreviewWaiting;
  leaveBackgroundLoad();
  m_state = State::kEmpty;
}

void KxExGiImageImpl::decodeHere() {
  std::unique_ptr<Vimg::Image> full;
  try {
    const std::lock_guard<std::mutex> hold(KxLoader::loadLock);
    full = decodeFileImage(m_sourcePath);
  } catch (const std::bad_alloc&) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory to decode the file");
  } catch (...) {
    // As any decode that fails: the preview stays.
  }
  if (!full || !full->isValid()) {
    if (m_state == State::kPreviewWaiting) failBackgroundLoad(kxrxLastFailure());
    return;
  }
  leaveBackgroundLoad();
  m_currentImage = std::move(full);
  m_sourceFormat.clear();
  m_loadOk = true;
  m_state = State::kDirect;
}

// The copy is made before the old image goes: the host may hand in the image
// this object holds. The object then holds a full image, whatever it showed
// before; a copy that cannot be had (no memory, the host's ceiling) leaves
// everything as it was and gives null, with the reason recorded.
Vimg::Image* KxExGiImageImpl::setImage(const Vimg::Image& image) {
  std::unique_ptr<Vimg::Image> copy;
  try {
    copy = std::make_unique<Vimg::Image>(image);
  } catch (const std::bad_alloc&) {
    kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for a copy of the image");
    return nullptr;
  }
  if (image.isValid() && !copy->isValid()) return nullptr;
  replaceImage(std::move(copy));
  return m_currentImage.get();
}

// Without a file to load again, the image stays as it is.
bool KxExGiImageImpl::reload() {
  if (m_reloadPath.isEmpty()) return false;
  m_option0 = false;
  m_option1 = false;
  const KxString path = m_reloadPath;
  return loadFile(path.kwszPtr());
}

void KxExGiImageImpl::setImageOption(int32_t index, const int32_t* value) {
  if (!value) return;
  switch (index) {
    case 0: m_option0 = *value != 0; break;
    case 1: m_option1 = *value != 0; break;
    case 2: m_option2 = *value; break;
    case 3: m_option3 = *value; break;
    case 4: m_option4 = *value; break;
    default: break;
  }
}

void* KxExGiImageImpl::imageOption(int32_t index) {
  switch (index) {
    case 0: return &m_option0;
    case 1: return &m_option1;
    case 2: return &m_option2;
    case 3: return &m_option3;
    case 4: return &m_option4;
    case 5: return const_cast<char16_t*>(formatName());
    default: return nullptr;
  }
}

void KxExGiImageImpl::setDib(Vimg::CDib* dib) { m_dib = dib; }
Vimg::CDib* KxExGiImageImpl::dib() const { return m_dib; }
int32_t KxExGiImageImpl::dibNumber() const { return m_dib ? m_dib->GetNumColors() : 0; }
int32_t KxExGiImageImpl::dibWidth() const { return m_dib ? m_dib->GetWidth() : 0; }
int32_t KxExGiImageImpl::dibHeight() const { return m_dib ? m_dib->GetHeight() : 0; }
void* KxExGiImageImpl::dibPointer() const { return m_dib ? m_dib->GetBitmapInfo() : nullptr; }
uint8_t* KxExGiImageImpl::dibBits() const { return m_dib ? m_dib->GetBits() : nullptr; }

void KxExGiImageImpl::releaseDib() {
  delete m_dib;
  m_dib = nullptr;
}

bool KxExGiImageImpl::isUsingFullImage() const { return !showsPreview(); }
bool KxExGiImageImpl::isLoadOk() const { return m_loadOk; }

// A preview reports the size of the file it stands for.
uint32_t KxExGiImageImpl::width() const {
  if (showsPreview()) return uint32_t(m_sourceWidth);
  return m_currentImage ? uint32_t(m_currentImage->size().width) : 0;
}

uint32_t KxExGiImageImpl::height() const {
  if (showsPreview()) return uint32_t(m_sourceHeight);
  return m_currentImage ? uint32_t(m_currentImage->size().height) : 0;
}

const Vimg::DibRecord* KxExGiImageImpl::dibRecord() const {
  return m_currentImage ? m_currentImage->getUserBuffer()->dibRecord(0) : nullptr;
}

// Without a bitmap the caller's x and y stay as they are, and the unit code
// still comes from the image. A preview's resolution is not the file's.
unsigned char KxExGiImageImpl::resolution(double& x, double& y) const {
  if (!m_currentImage || showsPreview()) {
    x = 0.0;
    y = 0.0;
    return 0;
  }
  if (const Vimg::DibRecord* record = dibRecord()) {
    x = record->resolutionX;
    y = record->resolutionY;
  }
  switch (m_currentImage->getUserBuffer()->resolutionUnit()) {
    case 1: return 5;
    case 2: return 2;
    default: return 0;
  }
}

bool KxExGiImageImpl::loadFile(const char16_t* path) {
  bool loaded;
  switch (m_loadMode) {
    case 0: loaded = loadDirect(path); break;
    case 2: loaded = loadLargeImage(path); break;
    default: return false;
  }
  if (loaded) m_reloadPath = path;
  return loaded;
}

const char16_t* KxExGiImageImpl::formatName() {
  m_formatNameText.setEmpty();
  if (m_currentImage) {
    // A preview or the loader's pixels know nothing of the file's format.
    std::string name = m_sourceFormat;
    if (name.empty()) m_currentImage->getUserBuffer()->formatNameOf(name);
    m_formatNameText = KxAnsiString(name.c_str()).toString();
  }
  return m_formatNameText.kwszPtr();
}
