// Files kept on disk for the program: a folder made with its parents, and a file written
// so that a reader never sees half of it. The program keeps the radio's personality this
// way; the contracts are those of store_make_folder, store_check and store_save in
// platform/store.h.
#ifndef RADPROG_PLATFORM_POSIX_PERSONALITY_STORE_H
#define RADPROG_PLATFORM_POSIX_PERSONALITY_STORE_H

#include <cstddef>
#include <cstdint>

namespace posix_detail {

std::int16_t make_folder(const char* path, const char** reason);
std::int16_t check_file(const char* path, const char** reason);
std::int16_t save_file(const char* path, const std::uint8_t* bytes, std::size_t length,
                       std::int16_t replace, const char** reason);
std::int16_t append_line(const char* path, const char* line, std::size_t length,
                         const char** reason);
// The run log opened as append_line opens it (O_APPEND, no link followed, only a regular
// file of the user's own or a new one): the descriptor, or -1 with *reason set.
int open_log(const char* path, const char** reason);

}  // namespace posix_detail

#endif
