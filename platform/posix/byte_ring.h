// A ring of bytes in storage its owner gives, and its held and free space as at most two
// spans each, the form readv and writev take: the serial ports' receive and transmit
// buffers. Kept apart so that its wrap-around can be tested on its own.
#ifndef RADPROG_PLATFORM_POSIX_BYTE_RING_H
#define RADPROG_PLATFORM_POSIX_BYTE_RING_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace posix_detail {

// Bytes go in at the tail (head + count) and come out at the head; `count` may also be
// raised directly by the bytes a read put into the free spans.
struct Ring {
  std::uint8_t* storage = nullptr;
  int capacity = 0;
  int head = 0;
  int count = 0;

  void reset(std::uint8_t* memory, int size) {
    storage = memory;
    capacity = size;
    head = count = 0;
  }
  void clear() { head = count = 0; }
  int room() const { return capacity - count; }
  void push(std::uint8_t byte) {
    storage[(head + count) % capacity] = byte;
    ++count;
  }
  std::uint8_t pop() {
    std::uint8_t byte = storage[head];
    head = (head + 1) % capacity;
    --count;
    return byte;
  }
  // The held bytes as at most two spans, oldest first.
  int held_spans(iovec spans[2]) const {
    int first = capacity - head < count ? capacity - head : count;
    spans[0] = {storage + head, static_cast<std::size_t>(first)};
    spans[1] = {storage, static_cast<std::size_t>(count - first)};
    return count - first > 0 ? 2 : 1;
  }
  // The free space as at most two spans, in the order bytes go in.
  int free_spans(iovec spans[2]) const {
    int tail = (head + count) % capacity;
    int free = room();
    int first = capacity - tail < free ? capacity - tail : free;
    spans[0] = {storage + tail, static_cast<std::size_t>(first)};
    spans[1] = {storage, static_cast<std::size_t>(free - first)};
    return free - first > 0 ? 2 : 1;
  }
  void consume(int taken) {
    head = (head + taken) % capacity;
    count -= taken;
  }
};

}  // namespace posix_detail

#endif
