/*
 * Exercises the registry of run-time classes, the extension objects attached to those classes, and
 * the reference counts of objects. Classes are registered and found by name in one registry that
 * the tests share, so a test has to delete what it registers, children before parents, or a later
 * use of the name would abort. Lookups start at an object's isA() class and climb through the
 * parents. Ownership is checked by comparing reference counts at each step and by a counter that
 * rises when an object is destroyed.
 */
#include <gtest/gtest.h>

#include "host/kx_object_impl.h"
#include "host/ex_gi_image.h"
#include "host/raster_convert.h"
#include "host/raster_image.h"
#include "host/rx_module.h"
#include "host/stream.h"
#include "tests/support/abort_handler.h"

namespace {

using kxtest::AbortCalled;
using kxtest::AbortThrows;

// An object whose run-time class is chosen by the test.
class ObjectOfClass : public KxRxObject {
 public:
  explicit ObjectOfClass(KxRxClass* cls) : m_class(cls) {}
  KxRxClass* isA() const override { return m_class; }

 private:
  // Borrowed, not owned: the test has to keep the class registered for as long as the object is
  // queried.
  KxRxClass* m_class;
};

// Counts its destructions.
class Tracked : public KxRxObject {
 public:
  explicit Tracked(int* destroyed) : m_destroyed(destroyed) {}
  ~Tracked() override { ++*m_destroyed; }

 private:
  // Points at a local of the test, which has to outlive the object because the destructor writes
  // to it.
  int* m_destroyed;
};

// The object starts with a count of 1 that belongs to the caller, who ends it with kxrxRelease.
Tracked* newCounted(int* destroyed) { return KxRxObjectImpl<Tracked>::createObject(destroyed); }

// The parent is given by name and has to be registered already; an unknown one aborts.
KxRxClass* newClass(const char16_t* name, const char16_t* parent) {
  return newKxRxClass(name, parent, 0, nullptr, nullptr, nullptr);
}

TEST(ClassRegistry, BuiltInClassesHaveTheirParents) {
  struct BuiltIn {
    const char16_t* name;
    KxRxClass* desc;
    // Null marks the root class, whose myParent() must then be null too.
    const char16_t* parent;
  };
  const BuiltIn builtIns[] = {
      {u"KxRxObject", KxRxObject::desc(), nullptr},
      {u"KxRxModule", KxRxModule::desc(), u"KxRxObject"},
      {u"KxRxRasterServices", KxRxRasterServices::desc(), u"KxRxModule"},
      {u"KxGiRasterImage", KxGiRasterImage::desc(), u"KxRxObject"},
      {u"KxGiRasterImageParam", KxGiRasterImageParam::desc(), u"KxGiRasterImage"},
      {u"KxRasterConvertPE", KxRasterConvertPE::desc(), u"KxRxObject"},
      {u"KxExGiImage", KxExGiImage::desc(), u"KxRxObject"},
      {u"KxRxStream", KxRxStream::desc(), u"KxRxObject"},
      {u"KxRxSystemServices", KxRxSystemServices::desc(), u"KxRxObject"},
  };
  for (const BuiltIn& b : builtIns) {
    SCOPED_TRACE(KxString(b.name).toUtf8());
    KxRxClass* found = kxrxFindKxRxClass(b.name);
    // Ends the test if the class is missing, since the checks below dereference it.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, b.desc);
    EXPECT_TRUE(found->name() == b.name);
    EXPECT_EQ(found->myParent(), b.parent ? kxrxFindKxRxClass(b.parent) : nullptr);
    EXPECT_TRUE(found->isDerivedFrom(KxRxObject::desc()));
    // Deleting a built-in class is refused quietly.
    deleteKxRxClass(found);
    EXPECT_EQ(kxrxFindKxRxClass(b.name), found);
  }
  EXPECT_EQ(kxrxFindKxRxClass(u"NoSuchClass"), nullptr);
  EXPECT_EQ(kxrxFindKxRxClass(nullptr), nullptr);
  // Derivation runs upwards: the Param class derives from KxGiRasterImage, not the reverse. The
  // null class is nobody's parent, not even the root's.
  EXPECT_FALSE(KxGiRasterImage::desc()->isDerivedFrom(KxGiRasterImageParam::desc()));
  EXPECT_FALSE(KxRxObject::desc()->isDerivedFrom(nullptr));
}

TEST(ClassRegistry, NewFindDeleteAndRegisterAgain) {
  KxRxClass* cls = newClass(u"RegistryTestImage", u"KxGiRasterImageParam");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(kxrxFindKxRxClass(u"RegistryTestImage"), cls);
  EXPECT_EQ(cls->myParent(), KxGiRasterImageParam::desc());
  // Holds across two steps, from the new class to KxGiRasterImageParam and on to KxGiRasterImage.
  EXPECT_TRUE(cls->isDerivedFrom(KxGiRasterImage::desc()));
  deleteKxRxClass(cls);
  EXPECT_EQ(kxrxFindKxRxClass(u"RegistryTestImage"), nullptr);

  // The name is taken again with a different parent, so a leftover of the deleted class would
  // show.
  KxRxClass* again = newClass(u"RegistryTestImage", u"KxRxObject");
  EXPECT_EQ(kxrxFindKxRxClass(u"RegistryTestImage"), again);
  deleteKxRxClass(again);
  // Deleting null is accepted and does nothing.
  deleteKxRxClass(nullptr);
}

TEST(ClassRegistry, MisuseAbortsThroughTheHandler) {
  // While this object lives, an abort arrives as an AbortCalled exception instead of ending the
  // process, so the test can look at the registry afterwards.
  AbortThrows handler;
  KxRxClass* cls = newClass(u"RegistryTestDuplicate", u"KxRxObject");
  try {
    newClass(u"RegistryTestDuplicate", u"KxRxObject");
    FAIL() << "a duplicate name must abort";
  } catch (const AbortCalled& abort) {
    EXPECT_NE(abort.utf8().find("RegistryTestDuplicate"), std::string::npos);
  }
  // The refused duplicate must not replace the first class.
  EXPECT_EQ(kxrxFindKxRxClass(u"RegistryTestDuplicate"), cls);

  try {
    newClass(u"RegistryTestOrphan", u"NoSuchParent");
    FAIL() << "an unknown parent must abort";
  } catch (const AbortCalled& abort) {
    EXPECT_NE(abort.utf8().find("NoSuchParent"), std::string::npos);
  }
  // The refused class must not stay behind half registered.
  EXPECT_EQ(kxrxFindKxRxClass(u"RegistryTestOrphan"), nullptr);
  EXPECT_THROW(newClass(u"", u"KxRxObject"), AbortCalled);
  EXPECT_THROW(newClass(nullptr, u"KxRxObject"), AbortCalled);

  // A class with children stays: they would keep a dangling parent.
  KxRxClass* child = newClass(u"RegistryTestChild", u"RegistryTestDuplicate");
  EXPECT_THROW(deleteKxRxClass(cls), AbortCalled);
  EXPECT_EQ(kxrxFindKxRxClass(u"RegistryTestDuplicate"), cls);
  // With the child gone, the deletion of the parent that was just refused goes through.
  deleteKxRxClass(child);
  deleteKxRxClass(cls);
  EXPECT_EQ(kxrxFindKxRxClass(u"RegistryTestDuplicate"), nullptr);
}

// Serves as a recognisable address; no abort happens while it is installed.
void ignoreAbort(const char16_t*) {}

TEST(ClassRegistry, SetAbortHandlerReturnsThePrevious) {
  const KxRxAbortHandler original = kxrxSetAbortHandler(&ignoreAbort);
  // Setting a handler returns the one it replaces, so this both restores the original and shows
  // that ignoreAbort was in place.
  EXPECT_EQ(kxrxSetAbortHandler(original), &ignoreAbort);
  EXPECT_THROW(
      {
        AbortThrows handler;
        kxrx_abort(u"stop");
      },
      AbortCalled);
  // AbortThrows went out of scope as the exception left the block, and it must have put the
  // original handler back.
  EXPECT_EQ(kxrxSetAbortHandler(original), original);
}

TEST(ClassRegistryDeathTest, AbortWithoutHandlerReportsAndEnds) {
  // The abort ends the process, so EXPECT_DEATH runs it in a child process and matches its error
  // output. The character U+00E4 must appear there as the UTF-8 bytes C3 A4.
  EXPECT_DEATH(kxrx_abort(u"broken \u00E4"), "fatal error: broken \xC3\xA4");
}

TEST(ClassExtensions, AddAndDeleteHoldCountedReferences) {
  KxRxClass* cls = newClass(u"ExtensionTestHost", u"KxRxObject");
  KxRxClass* protocol = newClass(u"ExtensionTestProtocol", u"KxRxObject");
  int destroyed = 0;
  Tracked* first = newCounted(&destroyed);
  Tracked* second = newCounted(&destroyed);

  // addX returns the extension it replaces, which is null the first time.
  EXPECT_TRUE(cls->addX(protocol, first).isNull());
  // One reference belongs to the test and one to the class.
  EXPECT_EQ(kxrxNumRefs(first), 2);
  EXPECT_EQ(cls->getX(protocol), first);
  {
    // The inner scope matters: when replaced is destroyed at its end, the count of first drops
    // from 2 to 1.
    KxSmartPtr<KxRxObject> replaced = cls->addX(protocol, second);
    EXPECT_EQ(replaced.get(), first);
    EXPECT_EQ(kxrxNumRefs(first), 2);  // the class's reference moved into replaced
    EXPECT_EQ(kxrxNumRefs(second), 2);
  }
  EXPECT_EQ(kxrxNumRefs(first), 1);
  EXPECT_EQ(cls->getX(protocol), second);
  {
    KxSmartPtr<KxRxObject> removed = cls->delX(protocol);
    EXPECT_EQ(removed.get(), second);
    // delX hands the class's reference to the caller rather than dropping it, so the count stays
    // at 2 until removed goes.
    EXPECT_EQ(kxrxNumRefs(second), 2);
  }
  EXPECT_EQ(kxrxNumRefs(second), 1);
  EXPECT_EQ(cls->getX(protocol), nullptr);
  EXPECT_TRUE(cls->delX(protocol).isNull());

  // Deleting the class releases what it still holds.
  cls->addX(protocol, first);
  EXPECT_EQ(kxrxNumRefs(first), 2);
  deleteKxRxClass(cls);
  EXPECT_EQ(kxrxNumRefs(first), 1);
  deleteKxRxClass(protocol);

  // These are the last references, so both objects are destroyed here and the counter reaches 2.
  kxrxRelease(first);
  kxrxRelease(second);
  EXPECT_EQ(destroyed, 2);
}

TEST(ClassExtensions, ObjectsOfDerivedClassesFindTheParentsExtension) {
  KxRxClass* base = newClass(u"ExtensionTestBase", u"KxRxObject");
  KxRxClass* derived = newClass(u"ExtensionTestDerived", u"ExtensionTestBase");
  KxRxClass* protocol = newClass(u"ExtensionTestQuery", u"KxRxObject");
  int destroyed = 0;
  Tracked* ext = newCounted(&destroyed);
  base->addX(protocol, ext);

  const ObjectOfClass object(derived);
  // getX looks at the class itself, while queryX goes on to the parents and finds what base holds.
  EXPECT_EQ(derived->getX(protocol), nullptr);
  EXPECT_EQ(derived->queryX(protocol), ext);
  EXPECT_EQ(object.queryX(protocol), ext);
  EXPECT_EQ(object.x(protocol), ext);
  // Its own classes answer with the object itself, before any extension.
  EXPECT_EQ(object.queryX(base), &object);
  EXPECT_EQ(object.queryX(KxRxObject::desc()), &object);
  EXPECT_TRUE(object.isKindOf(base));
  // Answering a query for protocol through an extension does not make the object one of that kind.
  EXPECT_FALSE(object.isKindOf(protocol));
  EXPECT_EQ(object.queryX(nullptr), nullptr);
  EXPECT_EQ(object.queryX(KxGiRasterImage::desc()), nullptr);
  EXPECT_EQ(KxGiRasterImage::cast(&object), nullptr);
  EXPECT_EQ(KxGiRasterImage::cast(nullptr), nullptr);

  // The child goes first, because a class with children cannot be deleted. Deleting base then
  // gives up its reference to ext, which leaves the test's own.
  deleteKxRxClass(derived);
  deleteKxRxClass(base);
  deleteKxRxClass(protocol);
  EXPECT_EQ(kxrxNumRefs(ext), 1);
  kxrxRelease(ext);
  EXPECT_EQ(destroyed, 1);
}

TEST(ClassExtensions, ExtensionOfABuiltInClassIsFoundThroughItsChildren) {
  int destroyed = 0;
  Tracked* ext = newCounted(&destroyed);
  EXPECT_TRUE(KxGiRasterImage::desc()->addX(KxRasterConvertPE::desc(), ext).isNull());
  const ObjectOfClass image(KxGiRasterImageParam::desc());
  EXPECT_EQ(image.queryX(KxRasterConvertPE::desc()), ext);
  // The extension has to come off again, since the built-in class outlives this test. The returned
  // temporary drops the class's reference at the end of the statement, so the release below is the
  // last one.
  EXPECT_EQ(KxGiRasterImage::desc()->delX(KxRasterConvertPE::desc()).get(), ext);
  EXPECT_EQ(image.queryX(KxRasterConvertPE::desc()), nullptr);
  kxrxRelease(ext);
  EXPECT_EQ(destroyed, 1);
}

TEST(Counting, CountedObjectLivesUntilTheLastRelease) {
  int destroyed = 0;
  Tracked* object = newCounted(&destroyed);
  EXPECT_EQ(kxrxNumRefs(object), 1);
  kxrxAddRef(object);
  EXPECT_EQ(kxrxNumRefs(object), 2);
  kxrxRelease(object);
  EXPECT_EQ(kxrxNumRefs(object), 1);
  EXPECT_EQ(destroyed, 0);
  kxrxRelease(object);
  EXPECT_EQ(destroyed, 1);
}

TEST(Counting, OtherTokensAreAnsweredByTheBase) {
  int destroyed = 0;
  Tracked* object = newCounted(&destroyed);
  EXPECT_EQ(object->queryX(KxRxObject::desc()), object);
  EXPECT_EQ(object->queryX(KxRxStream::desc()), nullptr);
  EXPECT_EQ(KxRxStream::cast(object), nullptr);
  EXPECT_EQ(kxrxNumRefs(object), 1);
  {
    KxSmartPtr<KxGiRasterImage> holder;
    // The failed assignment must leave the holder null and take no reference, so the count is
    // still 1 afterwards.
    EXPECT_THROW(holder = object, KxError_NotThatKindOfClass);
    EXPECT_TRUE(holder.isNull());
  }
  EXPECT_EQ(kxrxNumRefs(object), 1);
  kxrxRelease(object);
  EXPECT_EQ(destroyed, 1);
}

TEST(Counting, UncountedAndNullObjectsIgnoreCounting) {
  // This object sits on the stack, so a release that really counted down to destruction would be
  // wrong for it. Its count reads 0 throughout.
  const ObjectOfClass plain(KxRxObject::desc());
  kxrxAddRef(&plain);
  kxrxRelease(&plain);
  EXPECT_EQ(kxrxNumRefs(&plain), 0);
  kxrxAddRef(nullptr);
  kxrxRelease(nullptr);
  EXPECT_EQ(kxrxNumRefs(nullptr), 0);
  // Ordinary classes and null must not be mistaken for the special tokens. The cast gives the list
  // a single element type, without which the loop would not compile.
  for (KxRxClass* cls : {KxRxObject::desc(), KxGiRasterImage::desc(), static_cast<KxRxClass*>(nullptr)}) {
    EXPECT_FALSE(kxrxIsAddRef(cls));
    EXPECT_FALSE(kxrxIsRelease(cls));
    EXPECT_FALSE(kxrxIsNumRefs(cls));
  }
}

// Pins what a class gets when it overrides nothing: no clone, no copying, equality by isEqualTo
// for the same object but not for another, and no ordering, even against itself.
TEST(ObjectDefaults, BaseSlots) {
  const ObjectOfClass object(KxRxObject::desc());
  const KxRxObject plain;
  KxRxObject target;
  EXPECT_EQ(plain.isA(), KxRxObject::desc());
  EXPECT_EQ(plain.clone(), nullptr);
  EXPECT_EQ(target.copyFrom(&plain), Kxcore::eNotApplicable);
  EXPECT_TRUE(plain.isEqualTo(&plain));
  EXPECT_FALSE(plain.isEqualTo(&object));
  EXPECT_EQ(plain.comparedTo(&plain), KxRx::kNotOrderable);
}

}  // namespace
