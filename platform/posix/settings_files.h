// The configuration files on POSIX: /etc/radprog.conf, and the user's under
// $XDG_CONFIG_HOME (default ~/.config).
#ifndef RADPROG_PLATFORM_POSIX_SETTINGS_FILES_H
#define RADPROG_PLATFORM_POSIX_SETTINGS_FILES_H

#include <cstddef>
#include <cstdint>

// As PlatformSettings::settings_file_path and settings_file_read (platform/settings.h).
const char* settings_path_of(std::int16_t which);
std::int16_t read_settings_file(const char* path, char* text, std::size_t capacity,
                                std::size_t* length, const char** reason);

#endif
