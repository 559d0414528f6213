// The personality image held in memory for the whole run, and its size. The identification
// sets the size and fills positions 1-5; the transfers fill and read the rest.
#ifndef RADPROG_PERSONALITY_IMAGE_H
#define RADPROG_PERSONALITY_IMAGE_H

#include <cstdint>

constexpr std::int16_t PERSONALITY_CAPACITY = 8192;
constexpr std::int16_t PERSONALITY_SIZE_6K = 6144;
constexpr std::int16_t PERSONALITY_SIZE_8K = 7968;

// Byte i is offset i of the radio's personality; positions 1-5 double as the store of the
// identification reply.
extern std::uint8_t personality_buffer[PERSONALITY_CAPACITY];
// 0, 6144 or 7968: set only by identify_radio.
extern std::int16_t personality_size;

#endif
