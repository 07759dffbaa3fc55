#pragma once
#include <cstdint>

#include "host/kxbase_api.h"
#include "host/kxcore.h"
#include "host/kxstring.h"

class KxRxObject;
class KxRxClass;
template <class T> class KxSmartPtr;

// Declares the host's run-time class members of an interface class: its class
// descriptor, a checked cast, and isA answering that descriptor.
#define KXRX_DECLARE_MEMBERS(CLASS)                 \
 public:                                            \
  static KxRxClass* desc();                         \
  static CLASS* cast(const KxRxObject* object);     \
  KxRxClass* isA() const override

// The root of the host's object model. Virtual slots 0 to 6 in this order.
class KXBASE_API KxRxObject {
 public:
  KxRxObject();
  KxRxObject(const KxRxObject&) = default;
  KxRxObject& operator=(const KxRxObject&) = default;
  virtual ~KxRxObject();                                              // 0
  virtual KxRxClass* isA() const;                                     // 1
  virtual KxRxObject* clone() const;                                  // 2: null
  virtual Kxcore::ErrorStatus copyFrom(const KxRxObject* other);      // 3: eNotApplicable
  virtual bool isEqualTo(const KxRxObject* other) const;              // 4: identity
  virtual KxRx::Ordering comparedTo(const KxRxObject* other) const;   // 5: kNotOrderable

  static KxRxClass* desc();
  static KxRxObject* cast(const KxRxObject* object) { return const_cast<KxRxObject*>(object); }

  // The object as the given class, or its protocol extension of that class;
  // null when it is neither. Adds no reference.
  KxRxObject* queryX(const KxRxClass* wanted) const;
  // The protocol extension registered for this object's class (or a parent's).
  KxRxObject* x(const KxRxClass* protocol) const;
  bool isKindOf(const KxRxClass* wanted) const;

 protected:
  // 6: answers queryX. The base answers the object itself when its class is
  // derived from the wanted class, else the class chain's protocol extension
  // for it, else null. Counting wrappers answer the counting tokens here.
  virtual KxRxObject* subQueryX(const KxRxClass* wanted) const;
};

// A run-time class: a name, a parent, and protocol extensions (objects the
// class carries for other code to find by protocol class).
class KXBASE_API KxRxClass {
 public:
  const KxString& name() const;
  KxRxClass* myParent() const;
  // True when this class is other or derives from it.
  bool isDerivedFrom(const KxRxClass* other) const;

  // Attaches ext (counted: the class holds a reference) as this class's
  // extension for protocol; returns the extension it replaces, if any.
  KxSmartPtr<KxRxObject> addX(const KxRxClass* protocol, KxRxObject* ext);
  // Detaches the extension for protocol and returns it (empty if none).
  KxSmartPtr<KxRxObject> delX(const KxRxClass* protocol);
  // This class's own extension for protocol, or null. Adds no reference.
  KxRxObject* getX(const KxRxClass* protocol) const;
  // The extension for protocol of this class or its nearest parent that has one.
  KxRxObject* queryX(const KxRxClass* protocol) const;

 private:
  friend struct KxRxClassRegistry;
  KxRxClass(const KxString& name, KxRxClass* parent);
  ~KxRxClass();
  KxRxClass(const KxRxClass&) = delete;
  KxRxClass& operator=(const KxRxClass&) = delete;
  struct Extensions;
  KxString m_name;
  KxRxClass* m_parent;
  Extensions* m_extensions;
};

// Class registry. kxrxFindKxRxClass returns null for an unknown name.
KXBASE_API KxRxClass* kxrxFindKxRxClass(const char16_t* name);
// Registers a class under name with the class named parentName as parent.
// An unknown parent or a name already registered is a fatal error (kxrx_abort).
KXBASE_API KxRxClass* newKxRxClass(const char16_t* name, const char16_t* parentName,
                                   int proxyFlags, void* pseudoConstructor,
                                   void* appNameChangeFunc, void* userData);
// Unregisters and frees a class made by newKxRxClass, releasing its extensions.
KXBASE_API void deleteKxRxClass(KxRxClass* cls);

// Reference counting. Each call reaches the object's subQueryX (through
// queryX) with a token class that only counting wrappers understand; objects
// that are not counted ignore them. Null objects are ignored.
KXBASE_API void kxrxAddRef(const KxRxObject* object);
KXBASE_API void kxrxRelease(const KxRxObject* object);
// The count of a counted object, 0 for an object that is not counted.
KXBASE_API int kxrxNumRefs(const KxRxObject* object);
KXBASE_API bool kxrxIsAddRef(const KxRxClass* token);
KXBASE_API bool kxrxIsRelease(const KxRxClass* token);
KXBASE_API bool kxrxIsNumRefs(const KxRxClass* token);

// The host's fatal-error routine: reports message and ends the process. A host
// may install a handler (tests use one that throws); it must not return.
using KxRxAbortHandler = void (*)(const char16_t* message);
[[noreturn]] KXBASE_API void kxrx_abort(const char16_t* message);
KXBASE_API KxRxAbortHandler kxrxSetAbortHandler(KxRxAbortHandler handler);
