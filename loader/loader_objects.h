#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "host/kxstring.h"

// The process-wide objects the loaded images share. They exist from the
// moment the module is loaded until it is unloaded, before and after every
// call of the host; nothing else is done for background loads at unload.
namespace KxLoader {

// What a background load of one file delivered, once a loaded image has read
// it; a new record is all zero and empty.
struct PendingLoadRecord {
  std::string pixelSourceName;  // where the imaging library finds the pixels
  int32_t geometry[4] = {};      // [1] width, [2] height
  int32_t dataModelArgs[4] = {};  // [1], [2], [3]: the data model's arguments
  int32_t pixelLayout[4] = {};    // [2] bits per pixel, [3] palette bytes
  int32_t userCount = 0;  // loaded images of this process that took the full image over
  uint8_t palette[1024] = {};
};

// Background loads by source path. Unlocked: the host opens, polls and
// destroys loaded images on one thread at a time.
using PendingLoadRegistry = std::map<KxString, PendingLoadRecord>;

// Serialises in-process file decodes (and the making of previews), so that
// the host process decodes one file at a time this way. Not recursive.
extern std::mutex loadLock;
extern PendingLoadRegistry pendingLoadRegistry;
// The host process's id in decimal, for the names of the shared objects;
// empty until a background load is started.
extern KxString hostProcessIdText;

}  // namespace KxLoader
