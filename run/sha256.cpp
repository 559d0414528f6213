// SHA-256 as FIPS 180-4 gives it: 64-byte blocks, the message padded with 0x80, zeros and
// its length in bits, big-endian.
#include "run/sha256.h"

namespace {

constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr std::uint32_t INITIAL_HASH[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// `bits` must stay between 1 and 31, since a shift by 0 or 32 here would shift a 32-bit value by
// its full width, which is undefined.
std::uint32_t rotate_right(std::uint32_t value, int bits) {
  return (value >> bits) | (value << (32 - bits));
}

// Folds one full 64-byte block into the running hash. It leaves `used` and `length` alone, so the
// caller resets `used` before filling the block again.
void compress(sha256_state& state) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* b = state.block + 4 * i;
    // Each byte is widened before its shift; as a plain int, 0x80 or more shifted by 24 would
    // reach the sign bit. Bytes 61 62 63 80 (hex) give 0x61626380.
    w[i] = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state.hash[0], b = state.hash[1], c = state.hash[2], d = state.hash[3];
  std::uint32_t e = state.hash[4], f = state.hash[5], g = state.hash[6], h = state.hash[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    std::uint32_t choice = (e & f) ^ (~e & g);
    std::uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + w[i];
    std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    std::uint32_t t2 = s0 + majority;
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and `a` comes last because `b` still needs it.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the earlier hash, modulo 2^32, chains this block to the ones before it.
  state.hash[0] += a;
  state.hash[1] += b;
  state.hash[2] += c;
  state.hash[3] += d;
  state.hash[4] += e;
  state.hash[5] += f;
  state.hash[6] += g;
  state.hash[7] += h;
}

}  // namespace

void sha256_start(sha256_state& state) {
  for (int i = 0; i < 8; ++i) state.hash[i] = INITIAL_HASH[i];
  state.length = 0;
  state.used = 0;
}

// How the message is split between calls does not change the digest. A block is compressed as soon
// as it fills, so `used` is 0 to 63 on return and sha256_finish has room for its 0x80.
void sha256_add(sha256_state& state, const std::uint8_t* bytes, std::size_t length) {
  state.length += length;
  for (std::size_t i = 0; i < length; ++i) {
    state.block[state.used++] = bytes[i];
    if (state.used == sizeof state.block) {
      compress(state);
      state.used = 0;
    }
  }
}

void sha256_finish(sha256_state& state, char (&text)[SHA256_TEXT_SIZE]) {
  std::uint64_t bits = state.length * 8;
  state.block[state.used++] = 0x80;
  // The length needs the last 8 bytes of a block. A 55-byte tail leaves `used` at 56 and fits; a
  // 56-byte tail leaves 57, so this block is zero-filled and compressed, and the length goes into
  // another.
  if (state.used > 56) {
    while (state.used < 64) state.block[state.used++] = 0;
    compress(state);
    state.used = 0;
  }
  while (state.used < 56) state.block[state.used++] = 0;
  // Highest byte first: a 3-byte message has 24 bits, so the block ends in seven zero bytes and
  // 0x18.
  for (int i = 7; i >= 0; --i) state.block[state.used++] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress(state);
  static const char DIGITS[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    for (int nibble = 0; nibble < 8; ++nibble) {
      // The shift runs from 28 down to 0, so each word's highest digit comes first.
      text[i * 8 + nibble] = DIGITS[(state.hash[i] >> (28 - 4 * nibble)) & 0xF];
    }
  }
  text[SHA256_TEXT_SIZE - 1] = '\0';
}
