#pragma once
// A fuzz input read from both ends: options from its last bytes, data from
// its first, so that a seed file's own bytes stay where its format puts them.
// Once the two ends meet, every read yields 0.
#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_end(size) {}

  // Wider values are little-endian in reading order.
  uint8_t option() { return m_end > m_begin ? m_data[--m_end] : 0; }
  uint16_t option16() {
    const uint8_t low = option();
    return uint16_t(low | option() << 8);
  }
  uint32_t option32() {
    const uint16_t low = option16();
    return low | uint32_t(option16()) << 16;
  }

  uint8_t byte() { return m_begin < m_end ? m_data[m_begin++] : 0; }
  uint16_t byte16() {
    const uint8_t low = byte();
    return uint16_t(low | byte() << 8);
  }

  // The data left between the two ends.
  const uint8_t* rest() const { return m_data + m_begin; }
  size_t restSize() const { return m_end - m_begin; }
  // Takes up to n bytes of data from the front.
  size_t take(size_t n) {
    const size_t taken = n < restSize() ? n : restSize();
    m_begin += taken;
    return taken;
  }

 private:
  const uint8_t* m_data;
  size_t m_begin = 0;
  size_t m_end;
};
