#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace Vimg {

// The memory of a named pixel object, mapped read-only.
struct SharedRows {
  const uint8_t* bytes;
  uint64_t size;
};

// The object named name (UTF-8). One mapping serves every holder in the
// process: a name already mapped is not opened again, so it is found even
// after its creator has removed the name, for as long as a holder keeps it.
// Null, with the reason recorded, when it cannot be opened or mapped.
std::shared_ptr<const SharedRows> mapSharedRows(const std::string& name);

}  // namespace Vimg
