/*
 * Checks the two array types that hold image bytes: KxArray, whose copies share one
 * reference-counted buffer until a holder writes, and PlainArray, whose copies own their elements.
 * Most tests fill an array with bytes equal to their index, apply one operation, then compare
 * contents, length, capacity or buffer identity. The KxArray tests read reference counts directly,
 * so the order in which arrays are created and destroyed matters. Arrays without elements share
 * one global buffer, so its count is compared with a value read beforehand, not with a fixed
 * number.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "host/plain_array.h"
#include "image/kx_array.h"
#include "tests/image/image_test_helpers.h"

namespace {

using ByteArray = KxArray<uint8_t>;

KxArrayBuffer& emptyBuffer() { return KxArrayBuffer::g_empty_array_buffer; }

// Each element equals its index, so a result shows which elements survived and in what order.
// Values wrap past 255.
Bytes counting(int n) {
  Bytes bytes(size_t(n), 0);
  for (int i = 0; i < n; ++i) bytes[size_t(i)] = uint8_t(i);
  return bytes;
}

TEST(KxArrayTest, EmptyArraysCountTheSharedEmptyBufferWithoutFreeingIt) {
  const int before = emptyBuffer().refCount;
  {
    // A default-constructed array takes a reference on the shared buffer instead of allocating,
    // and copying it takes another. Both are given back at the end of this block.
    ByteArray a;
    EXPECT_EQ(emptyBuffer().refCount, before + 1);
    EXPECT_EQ(a.buffer(), &emptyBuffer());
    EXPECT_EQ(a.length(), 0);
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.getPtr(), nullptr);
    ByteArray b(a);
    EXPECT_EQ(emptyBuffer().refCount, before + 2);
  }
  // Even when the last release takes the count to zero the buffer stays.
  EXPECT_EQ(emptyBuffer().refCount, before);
  ByteArray again;
  EXPECT_EQ(again.buffer(), &emptyBuffer());
  EXPECT_EQ(emptyBuffer().length, 0);
}

TEST(KxArrayTest, SelfAssignmentKeepsBufferAndCount) {
  ByteArray a;
  setBytes(a, counting(5));
  const KxArrayBuffer* buffer = a.buffer();
  ByteArray& alias = a;
  a = alias;
  EXPECT_EQ(a.buffer(), buffer);
  EXPECT_EQ(buffer->refCount, 1);
  EXPECT_EQ(bytesOf(a), counting(5));

  // The same for the shared empty buffer: assigning an array to itself must leave no extra or
  // missing reference.
  ByteArray empty;
  const int emptyCount = emptyBuffer().refCount;
  ByteArray& emptyAlias = empty;
  empty = emptyAlias;
  EXPECT_EQ(emptyBuffer().refCount, emptyCount);
}

TEST(KxArrayTest, CopiesShareUntilOneIsWritten) {
  ByteArray a;
  // A step other than the default would not be needed for sharing; it is set so that the check in
  // the loop can tell that a private copy takes over the grow step.
  a.setGrowLength(8);
  setBytes(a, counting(10));
  const KxArrayBuffer* shared = a.buffer();

  // Each way of writing gives the writer a private copy and leaves the other holder alone.
  struct Write {
    const char* name;
    void (*apply)(ByteArray&);
    Bytes expected;
  };
  const Write writes[] = {
      {"asArrayPtr", [](ByteArray& b) { b.asArrayPtr()[0] = 99; }, {99, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"at", [](ByteArray& b) { b.at(9) = 99; }, {0, 1, 2, 3, 4, 5, 6, 7, 8, 99}},
      {"endArrayPtr", [](ByteArray& b) { b.endArrayPtr()[-1] = 99; }, {0, 1, 2, 3, 4, 5, 6, 7, 8, 99}},
      {"shrinking resize", [](ByteArray& b) { b.resize(3); }, {0, 1, 2}},
      {"growing resize", [](ByteArray& b) { b.resize(11); b.asArrayPtr()[10] = 10; }, counting(11)},
      {"removeSubArray", [](ByteArray& b) { b.removeSubArray(0, 6); }, {7, 8, 9}},
      {"reserve below length", [](ByteArray& b) { b.reserve(4); }, counting(10)},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    // A fresh copy for each case brings the count to 2. The write must drop it back to 1, which
    // leaves the buffer ready for the next case.
    ByteArray b(a);
    ASSERT_EQ(b.buffer(), shared);
    EXPECT_EQ(shared->refCount, 2);
    write.apply(b);
    EXPECT_NE(b.buffer(), shared);
    EXPECT_EQ(b.buffer()->refCount, 1);
    EXPECT_EQ(b.growLength(), 8);
    EXPECT_EQ(bytesOf(b), write.expected);
    EXPECT_EQ(a.buffer(), shared);
    EXPECT_EQ(shared->refCount, 1);
    EXPECT_EQ(bytesOf(a), counting(10));
  }
}

// Without other holders no copy is needed, so a shrinking resize keeps both the buffer and its
// capacity, unlike the shrinking resize of a shared array.
TEST(KxArrayTest, ShrinkingAPrivateBufferOnlyLowersLength) {
  ByteArray a;
  setBytes(a, counting(10));
  const KxArrayBuffer* buffer = a.buffer();
  const int capacity = a.capacity();
  a.resize(4);
  EXPECT_EQ(a.buffer(), buffer);
  EXPECT_EQ(a.capacity(), capacity);
  EXPECT_EQ(bytesOf(a), counting(4));
}

// A positive step rounds the capacity up to a multiple of itself, so ten elements with step 8 get
// 16. A negative step is a percentage of the current length: from 10, -100 offers 20, which covers
// a request of 12 but not one of 25.
TEST(KxArrayTest, GrowthFollowsTheGrowStep) {
  struct Case {
    int growStep;
    int request;
    int capacityAtTen;
    int expectedCapacity;
  };
  // Ten elements are put in first; the request then grows the private buffer.
  const Case cases[] = {
      {8, 12, 16, 16},     // fits: the buffer is kept
      {8, 20, 16, 32},     // beyond capacity and step: ((2 * 20 - 1) / 8) * 8
      {-100, 12, 10, 20},  // length plus 100 percent
      {-100, 25, 10, 25},  // more than that: exactly the request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.growStep << ", request " << c.request);
    ByteArray a;
    a.setGrowLength(c.growStep);
    setBytes(a, counting(10));
    ASSERT_EQ(a.capacity(), c.capacityAtTen);
    const KxArrayBuffer* before = a.buffer();
    a.resize(c.request);
    EXPECT_EQ(a.capacity(), c.expectedCapacity);
    EXPECT_EQ(a.length(), c.request);
    if (c.expectedCapacity == c.capacityAtTen) {
      EXPECT_EQ(a.buffer(), before);
    }
    // Only the first ten elements are compared, since the values of those added by the resize are
    // not part of this check.
    EXPECT_EQ(Bytes(a.getPtr(), a.getPtr() + 10), counting(10));
  }
}

TEST(KxArrayTest, ReserveKeepsLengthAndElements) {
  ByteArray a;
  a.setGrowLength(-100);
  setBytes(a, counting(10));
  // Reserving grows by the same rule as resize: 10 plus 100 percent gives 20, not 12. The later
  // request for 5 is already covered and changes nothing.
  a.reserve(12);
  EXPECT_EQ(a.capacity(), 20);
  EXPECT_EQ(bytesOf(a), counting(10));
  a.reserve(5);
  EXPECT_EQ(a.capacity(), 20);
  EXPECT_EQ(bytesOf(a), counting(10));
}

// Both bounds are inclusive, so 2..5 removes four elements. A last index past the end is cut to
// the end, while a negative first, a first at or past the length, or a last below first removes
// nothing.
TEST(KxArrayTest, RemoveSubArray) {
  struct Case {
    int first;
    int last;
    Bytes expected;
  };
  const Case cases[] = {
      {2, 5, {0, 1, 6, 7, 8, 9}},
      {5, 20, {0, 1, 2, 3, 4}},
      {0, 9, {}},
      {9, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {-1, 3, counting(10)},
      {10, 12, counting(10)},
      {5, 4, counting(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    ByteArray a;
    setBytes(a, counting(10));
    a.removeSubArray(c.first, c.last);
    EXPECT_EQ(bytesOf(a), c.expected);
  }
}

TEST(KxArrayTest, ClearKeepsAPrivateBuffer) {
  ByteArray a;
  setBytes(a, counting(10));
  // The buffer is shared when b is cleared, so b must let go of it without touching a, and ends up
  // with an empty buffer of its own.
  ByteArray b(a);
  b.clear();
  EXPECT_EQ(b.length(), 0);
  EXPECT_NE(b.buffer(), a.buffer());
  EXPECT_NE(b.buffer(), &emptyBuffer());
  EXPECT_EQ(bytesOf(a), counting(10));
}

TEST(KxArrayTest, AtOutsideTheElementsThrowsInvalidIndex) {
  ByteArray a;
  setBytes(a, counting(3));
  const ByteArray& constant = a;
  // The indices just outside both ends, and one far away. The writable and the constant overload
  // must both refuse them.
  for (int i : {-1, 3, 1000}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(thrownStatus([&] { a.at(i); }), Kxcore::eInvalidIndex);
    EXPECT_EQ(thrownStatus([&] { constant.at(i); }), Kxcore::eInvalidIndex);
  }
  EXPECT_EQ(constant.at(2), 2);
  ByteArray empty;
  EXPECT_EQ(thrownStatus([&] { empty.at(0); }), Kxcore::eInvalidIndex);
}

TEST(PlainArrayTest, ByteGrowthDoublesWhileSmallAndStepsByAtMostOneMebibyte) {
  struct Case {
    int capacity;
    int request;
    int expectedCapacity;
  };
  const Case cases[] = {
      {0, 3, 8},
      {8, 9, 16},
      {8, 8, 8},
      {4'000'000, 4'000'001, 5'048'576},
      {10, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " -> " << c.request);
    PlainArray<uint8_t> a;
    // Sets the starting capacity exactly while the length stays 0, so the growth seen next depends
    // on capacity alone. From 8 a request for 9 doubles to 16; from 4,000,000 doubling is capped
    // at 1,048,576 more; from 10 a request for 100 exceeds the doubled 20 and is met exactly.
    a.setCapacity(c.capacity);
    a.resize(c.request);
    EXPECT_EQ(a.capacity(), c.expectedCapacity);
    EXPECT_EQ(a.length(), c.request);
  }
}

TEST(PlainArrayTest, IntegerGrowthStepsByAtMostOneMebibyte) {
  PlainArray<uint32_t> a;
  a.setCapacity(1'000'000);
  a.resize(1'000'000);
  // The array is exactly full, so this append must grow it. The cap counts bytes: 0x40000 elements
  // of 4 bytes are one mebibyte.
  a.append(7);
  EXPECT_EQ(a.capacity(), 1'000'000 + 0x40000);
  EXPECT_EQ(a.length(), 1'000'001);
  EXPECT_EQ(a[1'000'000], 7u);
}

TEST(PlainArrayTest, ConstructionAndCapacity) {
  PlainArray<uint8_t> none;
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.growStep(), 8);

  const PlainArray<uint8_t> three(3);
  EXPECT_EQ(three.length(), 3);
  EXPECT_EQ(three.capacity(), 8);
  const PlainArray<uint8_t> negative(-5);
  EXPECT_EQ(negative.length(), 0);
  EXPECT_EQ(negative.data(), nullptr);

  PlainArray<uint8_t> a;
  setBytes(a, counting(10));
  // An explicit capacity is taken as given, without rounding to the grow step, and cuts the length
  // from 10 to 4. A negative one is ignored, and zero releases the storage.
  a.setCapacity(4);
  EXPECT_EQ(a.capacity(), 4);
  EXPECT_EQ(Bytes(a.data(), a.data() + a.length()), counting(4));
  a.setCapacity(-1);
  EXPECT_EQ(a.capacity(), 4);
  a.setCapacity(0);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.length(), 0);
}

TEST(PlainArrayTest, CopiesOwnTheirElements) {
  PlainArray<uint8_t> a;
  setBytes(a, counting(10));
  PlainArray<uint8_t> b;
  b = a;
  b[0] = 99;
  EXPECT_NE(b.data(), a.data());
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(Bytes(b.data() + 1, b.data() + 10), Bytes(a.data() + 1, a.data() + 10));

  // Self-assignment must not release or overwrite the elements it is about to copy.
  PlainArray<uint8_t>& alias = a;
  a = alias;
  EXPECT_EQ(Bytes(a.data(), a.data() + a.length()), counting(10));

  a.free();
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.capacity(), 0);
  EXPECT_EQ(a.length(), 0);
}

TEST(PlainArrayTest, InsertAtShiftsTheTail) {
  PlainArray<uint32_t> a;
  for (uint32_t v : {1u, 2u, 4u}) a.append(v);
  // From 1, 2, 4 this gives 1, 2, 3, 4; the insertion at 0 then shifts all of them, so each value
  // ends up equal to its index.
  a.insertAt(2, 3);
  a.insertAt(0, 0);
  a.insertAt(99, 5);  // clamped to the end
  ASSERT_EQ(a.length(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], uint32_t(i));
}

}  // namespace
