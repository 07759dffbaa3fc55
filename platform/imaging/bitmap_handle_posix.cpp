// Bitmap handles without GDI: a handle is a CDib of ours, and only handles
// this library made and has not deleted are ever looked into, so that a stray
// pointer is refused instead of read.
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "host/kxerror.h"
#include "host/vimg.h"
#include "platform/imaging/dib.h"

namespace Vimg {

namespace {

std::mutex handlesLock;
std::unordered_set<const void*> liveHandles;

}  // namespace

void* createBitmapHandle(const BitmapInfo* info, const void* bits) {
  std::unique_ptr<CDib> dib(new (std::nothrow) CDib(info, bits));
  if (!dib) kxrxSetLastFailure(Kxcore::eOutOfMemory, u"not enough memory for the bitmap");
  if (!dib || !dib->GetBitmapInfo()) return nullptr;
  const std::lock_guard<std::mutex> hold(handlesLock);
  liveHandles.insert(dib.get());
  return dib.release();
}

void deleteBitmapHandle(void* bitmap) {
  {
    const std::lock_guard<std::mutex> hold(handlesLock);
    if (liveHandles.erase(bitmap) == 0) return;
  }
  delete static_cast<CDib*>(bitmap);
}

// The second handle (a palette, for bitmaps that have none) and the flag mean
// nothing here: every handle of ours carries its own colour table.
int UserBuffer::fromBitmapHandle(void* bitmap, void*, bool) {
  clear();
  // Held while copying, so that the handle cannot be deleted under the copy.
  const std::lock_guard<std::mutex> hold(handlesLock);
  if (!bitmap || liveHandles.count(bitmap) == 0) {
    kxrxSetLastFailure(Kxcore::eInvalidImageData, u"the handle is not a bitmap of this library");
    return 0;
  }
  const CDib& dib = *static_cast<const CDib*>(bitmap);
  DibShape shape;
  if (!dibShapeOf(dib.GetBitmapInfo(), shape)) return 0;
  bitmap_ = bitmapFromDib(*dib.GetBitmapInfo(), shape, dib.GetBits()).release();
  return bitmap_ ? 1 : 0;
}

}  // namespace Vimg
