/*
 * Implements run-time classes: each object names its class through isA, classes form a parent
 * chain, and a class can carry extension objects keyed by a protocol class. KxRxObject::queryX
 * answers a wanted class with the object itself if its class derives from it, and otherwise with
 * the nearest extension up the chain. Reference counting runs through the same call, with three
 * token classes that stand for add, release and count. A single registry, made on first use, holds
 * the names and the mutex; calls into objects or the abort handler are made after the lock is
 * dropped.
 */
#include "host/rxobject.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "host/ex_gi_image.h"
#include "host/kx_smart_ptr.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/rx_module.h"
#include "host/stream.h"

// Each protocol appears at most once, since addX replaces an existing item. The list holds one
// reference to each object in it.
struct KxRxClass::Extensions {
  std::vector<std::pair<const KxRxClass*, KxRxObject*>> items;

  // The caller holds the registry mutex.
  auto findItem(const KxRxClass* protocol) {
    return std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == protocol; });
  }
};

// All classes by name, the host's built-in classes and the counting tokens.
// One mutex guards names and extensions; it is never held while calling out
// into objects (counting an extension may come back here).
struct KxRxClassRegistry {
  std::mutex mutex;
  std::map<KxString, KxRxClass*> byName;
  std::vector<KxRxClass*> builtIns;

  // Members are initialized in declaration order: byName and builtIns have to stand above these
  // lines because builtIn fills them, and a parent has to stand above its children.
  KxRxClass* rxObject = builtIn(u"KxRxObject", nullptr);
  KxRxClass* rxModule = builtIn(u"KxRxModule", rxObject);
  KxRxClass* rxRasterServices = builtIn(u"KxRxRasterServices", rxModule);
  KxRxClass* giRasterImage = builtIn(u"KxGiRasterImage", rxObject);
  KxRxClass* giRasterImageParam = builtIn(u"KxGiRasterImageParam", giRasterImage);
  KxRxClass* rasterConvertPE = builtIn(u"KxRasterConvertPE", rxObject);
  KxRxClass* exGiImage = builtIn(u"KxExGiImage", rxObject);
  KxRxClass* rxStream = builtIn(u"KxRxStream", rxObject);
  KxRxClass* rxSystemServices = builtIn(u"KxRxSystemServices", rxObject);

  // Not registered: no object's class derives from them, so only counting
  // wrappers answer them.
  KxRxClass* const addRefToken = new KxRxClass(u"(addRef)", nullptr);
  KxRxClass* const releaseToken = new KxRxClass(u"(release)", nullptr);
  KxRxClass* const numRefsToken = new KxRxClass(u"(numRefs)", nullptr);

  // Never destroyed: classes may be used and deleted by code that runs during
  // process exit.
  static KxRxClassRegistry& instance() {
    static KxRxClassRegistry* const registry = new KxRxClassRegistry;
    return *registry;
  }

  // Runs while the registry is being constructed, so it takes no lock and must not call
  // instance(), which would enter the same static initialization again.
  KxRxClass* builtIn(const char16_t* name, KxRxClass* parent) {
    auto* cls = new KxRxClass(name, parent);
    byName.emplace(cls->name(), cls);
    builtIns.push_back(cls);
    return cls;
  }

  // The checks run under the lock but the report waits until it is released, since the abort
  // handler is outside code that may look up classes, and the mutex isn't recursive.
  KxRxClass* add(const char16_t* name, const char16_t* parentName) {
    KxString failure;
    KxRxClass* created = nullptr;
    {
      std::lock_guard lock(mutex);
      const KxString key(name);
      KxRxClass* parent = nullptr;
      // A null or empty parent name makes a root class; an unknown one is refused below.
      if (parentName && *parentName) {
        auto found = byName.find(KxString(parentName));
        if (found != byName.end()) parent = found->second;
      }
      if (key.isEmpty()) {
        failure = u"newKxRxClass: a class needs a name";
      } else if (byName.count(key)) {
        failure = KxString(u"newKxRxClass: class already registered: ") + key;
      } else if (parentName && *parentName && !parent) {
        failure = KxString(u"newKxRxClass: unknown parent class: ") + KxString(parentName);
      } else {
        created = new KxRxClass(key, parent);
        byName.emplace(key, created);
      }
    }
    if (!created) kxrx_abort(failure.kwszPtr());
    return created;
  }

  // Classes that are unknown or built in are left alone without a report.
  void remove(KxRxClass* cls) {
    std::vector<std::pair<const KxRxClass*, KxRxObject*>> extensions;
    bool hasChildren = false;
    {
      std::lock_guard lock(mutex);
      // Searched by pointer, not by name, so cls is not read before it is known to be registered.
      auto found = std::find_if(byName.begin(), byName.end(), [&](const auto& item) { return item.second == cls; });
      if (found == byName.end() || std::count(builtIns.begin(), builtIns.end(), cls)) return;
      hasChildren = std::any_of(byName.begin(), byName.end(),
                                [&](const auto& item) { return item.second->m_parent == cls; });
      if (!hasChildren) {
        byName.erase(found);
        // Moved out so that the references are dropped after the lock is gone: a release can call
        // back into queryX, which locks the same mutex.
        extensions.swap(cls->m_extensions->items);
      }
    }
    // Its children would be left with a dangling parent.
    if (hasChildren)
      kxrx_abort((KxString(u"deleteKxRxClass: class still has children: ") + cls->name()).kwszPtr());
    for (const auto& item : extensions) kxrxRelease(item.second);
    delete cls;
  }
};

// ---------------------------------------------------------------- KxRxClass

KxRxClass::KxRxClass(const KxString& name, KxRxClass* parent)
    : m_name(name), m_parent(parent), m_extensions(new Extensions) {}

KxRxClass::~KxRxClass() { delete m_extensions; }

const KxString& KxRxClass::name() const { return m_name; }
KxRxClass* KxRxClass::myParent() const { return m_parent; }

// A class counts as derived from itself.
bool KxRxClass::isDerivedFrom(const KxRxClass* other) const {
  if (!other) return false;
  for (const KxRxClass* cls = this; cls; cls = cls->m_parent) {
    if (cls == other) return true;
  }
  return false;
}

// Returns the extension that was replaced, or an empty pointer if there was none. A null ext
// removes the entry.
KxSmartPtr<KxRxObject> KxRxClass::addX(const KxRxClass* protocol, KxRxObject* ext) {
  if (!protocol) return {};
  if (!ext) return delX(protocol);
  // Counted before the lock is taken, because kxrxAddRef goes through the object's queryX and may
  // need the mutex.
  kxrxAddRef(ext);
  KxRxObject* replaced = nullptr;
  {
    std::lock_guard lock(KxRxClassRegistry::instance().mutex);
    auto item = m_extensions->findItem(protocol);
    if (item != m_extensions->items.end()) {
      replaced = std::exchange(item->second, ext);
    } else {
      m_extensions->items.emplace_back(protocol, ext);
    }
  }
  KxSmartPtr<KxRxObject> result;
  // Passes the class's own reference on to the caller without counting again.
  result.attach(replaced);
  return result;
}

KxSmartPtr<KxRxObject> KxRxClass::delX(const KxRxClass* protocol) {
  KxRxObject* removed = nullptr;
  {
    std::lock_guard lock(KxRxClassRegistry::instance().mutex);
    auto item = m_extensions->findItem(protocol);
    if (item != m_extensions->items.end()) {
      removed = item->second;
      m_extensions->items.erase(item);
    }
  }
  KxSmartPtr<KxRxObject> result;
  result.attach(removed);
  return result;
}

// Looks at this class alone, where queryX also searches the parents. No reference is added to the
// result.
KxRxObject* KxRxClass::getX(const KxRxClass* protocol) const {
  std::lock_guard lock(KxRxClassRegistry::instance().mutex);
  auto item = m_extensions->findItem(protocol);
  return item != m_extensions->items.end() ? item->second : nullptr;
}

KxRxObject* KxRxClass::queryX(const KxRxClass* protocol) const {
  if (!protocol) return nullptr;
  std::lock_guard lock(KxRxClassRegistry::instance().mutex);
  // Starting at the class itself lets a derived class override its parent's extension.
  for (const KxRxClass* cls = this; cls; cls = cls->m_parent) {
    auto item = cls->m_extensions->findItem(protocol);
    if (item != cls->m_extensions->items.end()) return item->second;
  }
  return nullptr;
}

KxRxClass* kxrxFindKxRxClass(const char16_t* name) {
  if (!name) return nullptr;
  auto& registry = KxRxClassRegistry::instance();
  std::lock_guard lock(registry.mutex);
  auto found = registry.byName.find(KxString(name));
  return found != registry.byName.end() ? found->second : nullptr;
}

// The unnamed parameters have no effect here.
KxRxClass* newKxRxClass(const char16_t* name, const char16_t* parentName, int, void*, void*, void*) {
  return KxRxClassRegistry::instance().add(name, parentName);
}

void deleteKxRxClass(KxRxClass* cls) {
  if (cls) KxRxClassRegistry::instance().remove(cls);
}

// ---------------------------------------------------------------- KxRxObject

KxRxObject::KxRxObject() = default;
KxRxObject::~KxRxObject() = default;
KxRxClass* KxRxObject::desc() { return KxRxClassRegistry::instance().rxObject; }
KxRxClass* KxRxObject::isA() const { return desc(); }
// By default an object can't be cloned, copied into or ordered, and equals only itself.
KxRxObject* KxRxObject::clone() const { return nullptr; }
Kxcore::ErrorStatus KxRxObject::copyFrom(const KxRxObject*) { return Kxcore::eNotApplicable; }
bool KxRxObject::isEqualTo(const KxRxObject* other) const { return other == this; }
KxRx::Ordering KxRxObject::comparedTo(const KxRxObject*) const { return KxRx::kNotOrderable; }

KxRxObject* KxRxObject::queryX(const KxRxClass* wanted) const { return wanted ? subQueryX(wanted) : nullptr; }

KxRxObject* KxRxObject::x(const KxRxClass* protocol) const { return isA()->queryX(protocol); }

bool KxRxObject::isKindOf(const KxRxClass* wanted) const { return isA()->isDerivedFrom(wanted); }

// Counting tokens reach this point for objects without a counting wrapper. No class derives from a
// token, so unless an extension is keyed by it the answer is null, which kxrxNumRefs reads as 0.
KxRxObject* KxRxObject::subQueryX(const KxRxClass* wanted) const {
  const KxRxClass* cls = isA();
  if (cls->isDerivedFrom(wanted)) return const_cast<KxRxObject*>(this);
  return cls->queryX(wanted);
}

// cast goes through queryX, so it may return an extension in place of the object. What is
// registered with one of these classes as its protocol has to be of that C++ type, or the
// static_cast is invalid.
#define KXBASE_DEFINE_MEMBERS(CLASS, FIELD)                                                   \
  KxRxClass* CLASS::desc() { return KxRxClassRegistry::instance().FIELD; }                    \
  CLASS* CLASS::cast(const KxRxObject* object) {                                              \
    return object ? static_cast<CLASS*>(object->queryX(desc())) : nullptr;                    \
  }                                                                                           \
  KxRxClass* CLASS::isA() const { return desc(); }

KXBASE_DEFINE_MEMBERS(KxRxModule, rxModule)
KXBASE_DEFINE_MEMBERS(KxRxRasterServices, rxRasterServices)
KXBASE_DEFINE_MEMBERS(KxGiRasterImage, giRasterImage)
KXBASE_DEFINE_MEMBERS(KxGiRasterImageParam, giRasterImageParam)
KXBASE_DEFINE_MEMBERS(KxRasterConvertPE, rasterConvertPE)
KXBASE_DEFINE_MEMBERS(KxExGiImage, exGiImage)
KXBASE_DEFINE_MEMBERS(KxRxStream, rxStream)
KXBASE_DEFINE_MEMBERS(KxRxSystemServices, rxSystemServices)

// Out of line, so that the classes' vtables live here and nowhere else.
KxExGiImage::~KxExGiImage() = default;
KxRxRasterSvr::~KxRxRasterSvr() = default;

// ---------------------------------------------------------------- counting

bool kxrxIsAddRef(const KxRxClass* token) { return token && token == KxRxClassRegistry::instance().addRefToken; }
bool kxrxIsRelease(const KxRxClass* token) { return token && token == KxRxClassRegistry::instance().releaseToken; }
bool kxrxIsNumRefs(const KxRxClass* token) { return token && token == KxRxClassRegistry::instance().numRefsToken; }

// The query is made for its side effect, and its answer is dropped.
void kxrxAddRef(const KxRxObject* object) {
  if (object) object->queryX(KxRxClassRegistry::instance().addRefToken);
}

void kxrxRelease(const KxRxObject* object) {
  if (object) object->queryX(KxRxClassRegistry::instance().releaseToken);
}

int kxrxNumRefs(const KxRxObject* object) {
  if (!object) return 0;
  // The count query answers a number in place of an object.
  return int(reinterpret_cast<intptr_t>(object->queryX(KxRxClassRegistry::instance().numRefsToken)));
}

// ---------------------------------------------------------------- fatal errors

namespace {
std::atomic<KxRxAbortHandler> g_abortHandler{nullptr};
}

void kxrx_abort(const char16_t* message) {
  // The handler may leave by throwing; if it returns, the message is printed and the process ends.
  if (KxRxAbortHandler handler = g_abortHandler.load()) handler(message ? message : u"");
  const std::string text = KxString(message).toUtf8();
  std::fprintf(stderr, "fatal error: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// Returns the handler that was in place, so a caller can restore it.
KxRxAbortHandler kxrxSetAbortHandler(KxRxAbortHandler handler) { return g_abortHandler.exchange(handler); }
