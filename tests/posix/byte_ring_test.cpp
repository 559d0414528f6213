// The serial ports' byte ring: its held and free spans at every head position and fill of a
// small ring (the wrap-around splits each into two), a full and an empty ring, and a read
// into the free spans followed by pops, as the receive path uses it.
#include "platform/posix/byte_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using posix_detail::Ring;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCapacity = 7;

// The bytes the spans cover, in span order.
Bytes bytes_of(const iovec* spans, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    const auto* at = static_cast<const std::uint8_t*>(spans[i].iov_base);
    out.insert(out.end(), at, at + spans[i].iov_len);
  }
  return out;
}

// A ring whose head stands at `head` and which holds `count` bytes, 100, 101, ...
Ring ring_at(std::uint8_t* storage, int head, int count) {
  Ring ring;
  ring.reset(storage, kCapacity);
  for (int i = 0; i < head; ++i) ring.push(0);
  for (int i = 0; i < head; ++i) ring.pop();
  for (int i = 0; i < count; ++i) ring.push(static_cast<std::uint8_t>(100 + i));
  return ring;
}

TEST(ByteRing, SpansCoverTheHeldBytesInOrderAndTheFreeSpaceAfterThemAtEveryPosition) {
  for (int head = 0; head < kCapacity; ++head) {
    for (int count = 0; count <= kCapacity; ++count) {
      SCOPED_TRACE("head " + std::to_string(head) + ", " + std::to_string(count) + " held");
      std::uint8_t storage[kCapacity] = {};
      const Ring ring = ring_at(storage, head, count);
      Bytes expected;
      for (int i = 0; i < count; ++i) expected.push_back(static_cast<std::uint8_t>(100 + i));

      iovec held[2];
      const int held_count = ring.held_spans(held);
      EXPECT_EQ(bytes_of(held, held_count), expected);
      // Two spans exactly when the held bytes run past the end of the storage.
      EXPECT_EQ(held_count, head + count > kCapacity ? 2 : 1);
      EXPECT_EQ(held[0].iov_base, storage + head);

      iovec free[2];
      const int free_count = ring.free_spans(free);
      std::size_t free_bytes = 0;
      for (int i = 0; i < free_count; ++i) free_bytes += free[i].iov_len;
      EXPECT_EQ(free_bytes, static_cast<std::size_t>(kCapacity - count));
      EXPECT_EQ(ring.room(), kCapacity - count);
      // The free space begins where the next byte goes and wraps to the storage's start.
      if (count < kCapacity) {
        EXPECT_EQ(free[0].iov_base, storage + (head + count) % kCapacity);
        if (free_count == 2) {
          EXPECT_EQ(free[1].iov_base, storage);
        }
      }
      EXPECT_EQ(free_count, count < kCapacity && head + count < kCapacity && head > 0 ? 2 : 1);
    }
  }
}

TEST(ByteRing, AFullRingHasNoFreeSpaceAndGivesItsBytesBackOldestFirst) {
  std::uint8_t storage[kCapacity] = {};
  Ring ring = ring_at(storage, 4, kCapacity);
  iovec free[2];
  const int free_count = ring.free_spans(free);
  EXPECT_EQ(bytes_of(free, free_count), Bytes{});
  EXPECT_EQ(ring.room(), 0);
  for (int i = 0; i < kCapacity; ++i) EXPECT_EQ(ring.pop(), 100 + i);
  EXPECT_EQ(ring.count, 0);
}

TEST(ByteRing, ABatchWrittenOutAcrossTheWrapIsConsumedWhole) {
  std::uint8_t storage[kCapacity] = {};
  Ring ring = ring_at(storage, 5, 4);  // 100, 101 at the end; 102, 103 at the start
  ring.consume(3);                     // a write that took three of the four
  EXPECT_EQ(ring.count, 1);
  EXPECT_EQ(ring.head, 1);
  EXPECT_EQ(ring.pop(), 103);
}

TEST(ByteRing, AReadIntoBothFreeSpansIsPoppedInOrder) {
  std::uint8_t storage[kCapacity] = {};
  Ring ring = ring_at(storage, 3, 1);  // 100 at 3; free from 4 to the end, then 0..2
  ring.pop();
  iovec free[2];
  const int free_count = ring.free_spans(free);
  ASSERT_EQ(free_count, 2);
  // What readv would do with six bytes: fill the first span, then the second.
  const std::uint8_t read[] = {1, 2, 3, 4, 5, 6};
  std::size_t at = 0;
  for (int i = 0; i < free_count && at < sizeof read; ++i) {
    const std::size_t part = std::min(free[i].iov_len, sizeof read - at);
    std::memcpy(free[i].iov_base, read + at, part);
    at += part;
  }
  ring.count += static_cast<int>(at);
  Bytes popped;
  while (ring.count > 0) popped.push_back(ring.pop());
  EXPECT_EQ(popped, Bytes(read, read + sizeof read));
}

}  // namespace
