#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host/ex_gi_image.h"
#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/vimg.h"
#include "loader/loader_objects.h"

// The loaded image behind every file view: one image decoded through the
// imaging library on the host's behalf, with the options and the DIB the host
// keeps with it. Always created inside KxRxObjectImpl; file views and their
// clones share one. The host must not call one object from two threads at
// once; decodes of files take KxLoader::loadLock.
class KxExGiImageImpl : public KxExGiImage {
 public:
  // Longest sourcePath, in UTF-16 units with the terminating zero.
  static constexpr size_t kSourcePathCapacity = 512;

  KxExGiImageImpl();
  ~KxExGiImageImpl() override;
  KxExGiImageImpl(const KxExGiImageImpl&) = delete;
  KxExGiImageImpl& operator=(const KxExGiImageImpl&) = delete;

  // KxExGiImage
  Vimg::Image* image() override;
  Vimg::Image* setImage(const Vimg::Image& image) override;
  bool reload() override;
  void setImageOption(int32_t index, const int32_t* value) override;
  void* imageOption(int32_t index) override;
  void setDib(Vimg::CDib* dib) override;
  Vimg::CDib* dib() const override;
  int32_t dibNumber() const override;
  int32_t dibWidth() const override;
  int32_t dibHeight() const override;
  void* dibPointer() const override;
  uint8_t* dibBits() const override;
  void releaseDib() override;
  bool isUsingFullImage() const override;
  bool isLoadOk() const override;
  uint32_t width() const override;
  uint32_t height() const override;
  unsigned char resolution(double& x, double& y) const override;

  // Loads the file at path (zero-terminated) the way loadMode says: 0 decodes
  // it at once (loadDirect), 2 measures it first (loadLargeImage); any other
  // mode loads nothing and returns false. A file that loads becomes the one
  // reload loads again.
  bool loadFile(const char16_t* path);
  // Decodes the file under loadLock. False, with no image left, when it
  // cannot be decoded; never throws.
  bool loadDirect(const char16_t* path);
  // Measures the file; a large one gets a preview at once and a loader
  // process that decodes the full image, which image() takes over once it
  // is ready. Anything else, and every failure on the way, is decoded
  // directly. Only loadLock's own error is thrown.
  bool loadLargeImage(const char16_t* path);
  // Makes the full image the current one before it is read as the file's:
  // a preview's background load is polled as image() polls it, for as long
  // as its loader lives, and a load that failed (the loader said so, or
  // died) is decoded here instead, within the host's ceiling. True once the
  // full image is in place, at once for an object that shows no preview;
  // false, with the reason in the thread's failure record, when neither
  // gives it, the preview staying. Blocks while the loader works.
  bool waitForFullImage();
  // Decode an encoded file held in memory, or build the image from a bitmap
  // handle, into a new image. On failure an image that holds nothing stays.
  bool loadFromMemory(const void* data, uint32_t size);
  bool loadFromBitmapHandle(void* bitmap, void* second, bool flag);

  // The decoded file's format ("PNG", ...); empty text without an image.
  // Valid until the next call or the object's end.
  const char16_t* formatName();

  // The image as it is, without polling a background load.
  Vimg::Image* currentImage() const { return m_currentImage.get(); }
  // The decoded bitmap of the current image; null when there is none.
  const Vimg::DibRecord* dibRecord() const;
  const char16_t* sourcePath() const { return m_sourcePath; }
  uint64_t sourceWidth() const { return m_sourceWidth; }
  uint64_t sourceHeight() const { return m_sourceHeight; }

 protected:
  // 2 for every object the module makes; protected only so that tests can
  // take loadFile's other branches.
  int32_t m_loadMode = 2;

 private:
  // The object's life. Each state says what currentImage is and whether the
  // object takes part in a background load (m_backgroundLoad, counted there
  // once: in previewCount while it waits, in userCount once it holds the
  // loader's pixels). The transitions are the functions after this enum, in
  // ex_gi_image_impl.cpp; nothing else changes the state.
  enum class State {
    kEmpty,           // no image: constructed, or a decode of a file failed
    kDirect,          // a full image decoded or handed in here (a file, memory, a bitmap handle, setImage)
    kPreviewWaiting,  // the preview, while the loader decodes the file
    kFullFromLoader,  // the loader's pixels, mapped
    kFailed,          // the preview, after the background load failed (the loader said so, or died)
  };

  // Any state -> Direct (Empty without an image): the image in place of the
  // current one, the file it came from forgotten, any background load left.
  void replaceImage(std::unique_ptr<Vimg::Image> image);
  // What a failure on the way leaves: no image; Direct becomes Empty, a part
  // in a background load stays as it was.
  void dropImage();
  // Empty -> PreviewWaiting: the preview shown while load (counted for this
  // object already) decodes the file of the given format.
  void showPreview(std::unique_ptr<Vimg::Image> preview, std::shared_ptr<KxLoader::PendingLoadRecord> load,
                   std::string format);
  // PreviewWaiting -> FullFromLoader: the loader's pixels in place of the
  // preview; keeper, a second image over them, is kept with the load for
  // the images that take them over later.
  void takeOver(std::unique_ptr<Vimg::Image> full, std::shared_ptr<Vimg::Image> keeper);
  // PreviewWaiting -> Failed: the preview stays, loadOk turns false, and
  // why goes to the thread's failure record (a copy: the load it may come
  // from is left here).
  void failBackgroundLoad(KxFailure why);
  // Empty -> Empty: a background load joined for a preview that could not
  // be made, given back as a waiting preview's (the last to leave ends the
  // loader).
  void giveUpBackgroundLoad(std::shared_ptr<KxLoader::PendingLoadRecord> load);
  // PreviewWaiting or Failed -> Direct: the file decoded here, as loadDirect
  // decodes it (within the host's ceiling, under loadLock), the preview kept
  // until the full image is had. A decode that fails makes it Failed, with
  // the decode's reason.
  void decodeHere();

  bool showsPreview() const { return m_state == State::kPreviewWaiting || m_state == State::kFailed; }

  // The file decoded through the imaging library's naming chain, as
  // loadDirect and the preview cache decode it; valid or not. Throws what
  // the library throws.
  static std::unique_ptr<Vimg::Image> decodeFileImage(const char16_t* path);
  bool measure(const char16_t* path, Vimg::ImageInfo& info, uint64_t& estimate);
  // The background load of sourcePath, counted for this object, starting
  // its loader process when none is at work for this very file; null when
  // none can be started (the caller decodes the file itself).
  std::shared_ptr<KxLoader::PendingLoadRecord> joinBackgroundLoad();
  // One try under the registry's lock; when a loader of the same names is
  // on its way out, *leaving (if given) names it.
  std::shared_ptr<KxLoader::PendingLoadRecord> joinOrStart(const KxString& path, const KxOs::FileStamp& stamp,
                                                           std::shared_ptr<KxLoader::LoaderProcess>* leaving);
  // Looks whether the background load is done and takes the full image over
  // once it is, or decodes the file here when the loader cannot deliver for
  // a want of its own; a failed load turns loadOk false and keeps the
  // preview.
  void pollBackgroundLoader();
  void pollOnce();
  // Gives back the count this object holds in its background load (the
  // caller then changes the state). The last to leave tells the loader
  // "END" (it has been taken over, or it is given up) and the entry leaves
  // the registry.
  void leaveBackgroundLoad();

  State m_state = State::kEmpty;
  // What isLoadOk answers: cleared when a background load fails, set by a
  // decode of the file here; other loads leave it.
  bool m_loadOk = true;
  char16_t m_sourcePath[kSourcePathCapacity] = {};
  uint64_t m_sourceWidth = 0;
  uint64_t m_sourceHeight = 0;
  std::unique_ptr<Vimg::Image> m_currentImage;
  KxString m_reloadPath;  // the file the current image was loaded from
  KxString m_formatNameText;
  bool m_option0 = false;
  bool m_option1 = false;
  int32_t m_option4 = 255;
  int32_t m_option2 = 0;
  int32_t m_option3 = 0;
  Vimg::CDib* m_dib = nullptr;  // the host's; deleted only by releaseDib
  // The background load this object takes part in, while PreviewWaiting or
  // FullFromLoader; null in every other state.
  std::shared_ptr<KxLoader::PendingLoadRecord> m_backgroundLoad;
  // The file's format, for an image that was not decoded from the file
  // here (a preview, the loader's pixels); empty otherwise.
  std::string m_sourceFormat;
};
