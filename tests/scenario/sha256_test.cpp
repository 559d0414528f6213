// The run log's SHA-256 against published vectors and lengths around the padding's block
// boundary (55, 56, 63, 64 and 119 bytes, digests from a second implementation), given
// whole and in pieces of every size from 1 to 70 bytes.
#include "run/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Vector {
  std::string message;
  const char* digest;
};

// SHA-256 pads with at least one byte and an 8-byte length up to a multiple of 64. So 55 bytes
// just fill one block (55 + 9 = 64), 56 need a second, and 119 exactly fill two (119 + 9 = 128).
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// The piece must not be 0, or the loop would never advance. The last piece is cut to what is left:
// 64 bytes in pieces of 55 go in as 55 and 9. An empty message goes from start to finish with no
// sha256_add between.
std::string digest_in_pieces(const std::string& message, std::size_t piece) {
  sha256_state state;
  sha256_start(state);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  for (std::size_t at = 0; at < message.size(); at += piece) {
    sha256_add(state, bytes + at, std::min(piece, message.size() - at));
  }
  char text[SHA256_TEXT_SIZE];
  sha256_finish(state, text);
  return text;
}

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
  for (const Vector& vector : kVectors) {
    const std::size_t whole = vector.message.empty() ? 1 : vector.message.size();
    EXPECT_EQ(digest_in_pieces(vector.message, whole), vector.digest) << vector.message.size();
    // The million-byte message is hashed only whole, to spare 70 more passes over it.
    if (vector.message.size() > 1000) continue;
    // Reaching 70 covers pieces shorter than, equal to and longer than the 64-byte block.
    for (std::size_t piece = 1; piece <= 70; ++piece) {
      EXPECT_EQ(digest_in_pieces(vector.message, piece), vector.digest)
          << vector.message.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
