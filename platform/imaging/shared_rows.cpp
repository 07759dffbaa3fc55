#include "platform/imaging/shared_rows.h"

#include <map>
#include <mutex>

#include "host/kxerror.h"
#include "host/kxstring.h"
#include "host/os.h"

namespace Vimg {

namespace {

// A mapping and the view that holders read through.
struct Mapped : SharedRows {
  Mapped(KxOs::FileMapping* mapping, const KxOs::MappedView& view)
      : SharedRows{static_cast<const uint8_t*>(view.address), view.size}, mapping(mapping), view(view) {}
  ~Mapped() {
    KxOs::unmapViewOfFile(view);
    KxOs::closeHandle(mapping);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  KxOs::FileMapping* mapping;
  KxOs::MappedView view;
};

// The names mapped now. Never destroyed, so that an image that outlives the
// static objects still lets go of its mapping.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<const SharedRows>> mapped;
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

void failWithSystemReason(const char* what) {
  kxrxSetLastFailure(Kxcore::eCantOpenFile, KxString::fromUtf8(std::string(what) + ": ") + KxOs::lastErrorText());
}

}  // namespace

std::shared_ptr<const SharedRows> mapSharedRows(const std::string& name) {
  Registry& names = registry();
  const std::lock_guard<std::mutex> hold(names.lock);
  if (std::shared_ptr<const SharedRows> known = names.mapped[name].lock()) return known;

  KxOs::FileMapping* mapping = KxOs::openFileMapping(KxString::fromUtf8(name), KxOs::Access::kRead);
  if (!mapping) {
    failWithSystemReason("cannot open the loader's pixels");
    names.mapped.erase(name);
    return nullptr;
  }
  const KxOs::MappedView view = KxOs::mapViewOfFile(mapping, KxOs::Access::kRead);
  if (!view.address) {
    failWithSystemReason("cannot map the loader's pixels");
    KxOs::closeHandle(mapping);
    names.mapped.erase(name);
    return nullptr;
  }
  // The last holder unmaps it and takes the name out, unless a new mapping
  // of the name has taken its place meanwhile.
  std::shared_ptr<const SharedRows> rows(new Mapped(mapping, view), [name](const SharedRows* gone) {
    delete static_cast<const Mapped*>(gone);
    Registry& names = registry();
    const std::lock_guard<std::mutex> hold(names.lock);
    const auto entry = names.mapped.find(name);
    if (entry != names.mapped.end() && entry->second.expired()) names.mapped.erase(entry);
  });
  names.mapped[name] = rows;
  return rows;
}

}  // namespace Vimg
