// The personality image held in memory for the whole run, and its size. The identification
// sets the size and fills positions 1-5; the transfers fill and read the rest.
#ifndef RADPROG_PERSONALITY_IMAGE_H
#define RADPROG_PERSONALITY_IMAGE_H

#include <cstdint>

#include "run/run_context.h"

// The image is this_run.personality_buffer (PERSONALITY_CAPACITY bytes), its size
// this_run.personality_size: one of these two, or 0.
constexpr std::int16_t PERSONALITY_SIZE_6K = 6144;
constexpr std::int16_t PERSONALITY_SIZE_8K = 7968;
static_assert(PERSONALITY_SIZE_6K <= PERSONALITY_CAPACITY &&
                  PERSONALITY_SIZE_8K <= PERSONALITY_CAPACITY,
              "the buffer holds either size");

#endif
