// The personality image and its size.
#include "personality/image.h"

std::uint8_t personality_buffer[PERSONALITY_CAPACITY];
std::int16_t personality_size = 0;
