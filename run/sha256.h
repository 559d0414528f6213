// SHA-256 (FIPS 180-4) over bytes given in pieces, in fixed storage: the run log names the
// HEX file's records and the personality copy by their digests.
#ifndef RADPROG_RUN_SHA256_H
#define RADPROG_RUN_SHA256_H

#include <cstddef>
#include <cstdint>

constexpr std::size_t SHA256_DIGEST_SIZE = 32;
// The digest as lower-case hexadecimal digits and the terminator.
constexpr std::size_t SHA256_TEXT_SIZE = SHA256_DIGEST_SIZE * 2 + 1;

struct sha256_state {
  std::uint32_t hash[8];
  std::uint64_t length;  // bytes added so far
  std::uint8_t block[64];
  std::size_t used;  // bytes of `block` filled
};

void sha256_start(sha256_state& state);
void sha256_add(sha256_state& state, const std::uint8_t* bytes, std::size_t length);
// Ends the message and writes its digest as text into `text`; `state` must be started again
// before it is used once more.
void sha256_finish(sha256_state& state, char (&text)[SHA256_TEXT_SIZE]);

#endif
