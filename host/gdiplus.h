#pragma once
// The GDI+ flat calls the module measures files and makes previews with,
// declared after GDI+'s own. platform/os implements them: on Windows each
// passes to GDI+, elsewhere they answer through the imaging library, which
// measures from the headers alone and makes thumbnails without decoding a
// huge image whole.
#include <cstdint>

#include "host/vimg.h"

namespace KxGdiplus {

enum Status : int {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};

// Bits 8 to 15 are the bits per pixel.
using PixelFormat = int32_t;
inline constexpr PixelFormat PixelFormat1bppIndexed = 0x30101;
inline constexpr PixelFormat PixelFormat4bppIndexed = 0x30402;
inline constexpr PixelFormat PixelFormat8bppIndexed = 0x30803;
inline constexpr PixelFormat PixelFormat24bppRGB = 0x21808;
inline constexpr PixelFormat PixelFormat32bppARGB = 0x26200A;

enum DebugEventLevel : int { DebugEventLevelFatal, DebugEventLevelWarning };
using DebugEventProc = void (*)(DebugEventLevel level, char* message);
using NotificationHookProc = Status (*)(uintptr_t* token);
using NotificationUnhookProc = void (*)(uintptr_t token);

struct GdiplusStartupInput {
  uint32_t GdiplusVersion;  // 1
  DebugEventProc DebugEventCallback;
  int SuppressBackgroundThread;
  int SuppressExternalCodecs;
};

// Filled only when the background thread is suppressed.
struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
};

// Handles, never looked into by callers: every bitmap is an image.
struct GpImage {};
struct GpBitmap : GpImage {};
struct EncoderParameters;
// Called while a thumbnail is made; GDI+ never calls it.
using GetThumbnailImageAbort = int (*)(void* callbackData);

// Counted: every successful start wants its shut-down with the token it
// gave. The calls below fail with GdiplusNotInitialized while nothing is
// started.
Status GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void GdiplusShutdown(uintptr_t token);

// An image of the file, measured from its headers.
Status GdipLoadImageFromFile(const char16_t* filename, GpImage** image);
Status GdipCreateBitmapFromFile(const char16_t* filename, GpBitmap** bitmap);
Status GdipGetImageWidth(GpImage* image, uint32_t* width);
Status GdipGetImageHeight(GpImage* image, uint32_t* height);
Status GdipGetImagePixelFormat(GpImage* image, PixelFormat* format);
// A new image of exactly thumbWidth x thumbHeight pixels.
Status GdipGetImageThumbnail(GpImage* image, uint32_t thumbWidth, uint32_t thumbHeight, GpImage** thumbImage,
                             GetThumbnailImageAbort callback, void* callbackData);
// Writes the image with the encoder whose class Vimg::GetEncoderClassID
// gives for its MIME type.
Status GdipSaveImageToFile(GpImage* image, const char16_t* filename, const Vimg::Guid* clsidEncoder,
                           const EncoderParameters* encoderParams);
Status GdipDisposeImage(GpImage* image);

}  // namespace KxGdiplus
