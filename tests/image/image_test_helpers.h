/*
 * Carries bytes between plain vectors and the image classes, so that a test can fill an image from
 * a literal, compare rows or palettes whole, and compare a thrown error as a status.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "host/kx_object_impl.h"
#include "host/kxerror.h"
#include "host/plain_array.h"
#include "host/raster_image.h"
#include "image/kx_array.h"

using Bytes = std::vector<uint8_t>;

// A new counted T whose only reference the holder takes over.
template <class T, class... Args>
KxSmartPtr<T> makeCounted(Args&&... args) {
  KxSmartPtr<T> holder;
  // attach() adopts the reference the new object was created with; taking a further one would keep
  // the object alive after its holder.
  holder.attach(KxRxObjectImpl<T>::createObject(std::forward<Args>(args)...));
  return holder;
}

inline void setBytes(KxArray<uint8_t>& array, const Bytes& bytes) {
  array.resize(int(bytes.size()));
  // memcpy must not be given a null pointer even for zero bytes, and an empty array may have one.
  if (!bytes.empty()) std::memcpy(array.asArrayPtr(), bytes.data(), bytes.size());
}

inline void setBytes(PlainArray<uint8_t>& array, const Bytes& bytes) {
  array.resize(int(bytes.size()));
  if (!bytes.empty()) std::memcpy(array.data(), bytes.data(), bytes.size());
}

inline Bytes bytesOf(const KxArray<uint8_t>& array) {
  return array.isEmpty() ? Bytes{} : Bytes(array.getPtr(), array.getPtr() + array.length());
}

// Rows of rowSize bytes in the opposite order.
inline Bytes mirrored(const Bytes& rows, size_t rowSize) {
  Bytes out;
  // Comparing before the decrement lets the unsigned counter stop at 0: 8 bytes in rows of 4 give
  // row 1, then row 0. rowSize must not be 0, and a partial last row is dropped.
  for (size_t row = rows.size() / rowSize; row-- > 0;)
    out.insert(out.end(), rows.begin() + ptrdiff_t(row * rowSize), rows.begin() + ptrdiff_t((row + 1) * rowSize));
  return out;
}

inline Bytes rowsOf(const KxGiRasterImage& image, unsigned firstLine, unsigned numLines) {
  Bytes rows(size_t(image.scanLineSize()) * numLines);
  image.scanLines(rows.data(), firstLine, numLines);
  return rows;
}

inline Bytes paletteOf(const KxGiRasterImage& image) {
  Bytes palette(image.paletteDataSize());
  image.paletteData(palette.data());
  return palette;
}

// The status of the KxError f throws; eOk when it throws none.
template <class F>
Kxcore::ErrorStatus thrownStatus(F&& f) {
  try {
    f();
  } catch (const KxError& error) {
    return error.code();
  }
  return Kxcore::eOk;
}
