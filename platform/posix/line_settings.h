// The port's settings as the kernel's termios2 holds them: any bit rate, and a copy exact
// enough to put back at the close. Kept apart from the rest of the platform because the
// kernel's <asm/termbits.h> cannot share a file with <termios.h>.
#ifndef RADPROG_PLATFORM_POSIX_LINE_SETTINGS_H
#define RADPROG_PLATFORM_POSIX_LINE_SETTINGS_H

#include <cstdint>

namespace posix_detail {

// An opaque copy of a device's termios2.
struct SavedLineSettings {
  alignas(8) unsigned char bytes[64];
};

// Copies the settings of the device on `fd`. Returns false (errno set) when refused.
bool save_line_settings(int fd, SavedLineSettings* settings);

// Puts `settings` back on `fd`, with HUPCL cleared so that the close does not drop RTS and
// DTR, and with the current rate kept if the copy's rate is 0 (which would drop them too).
// `drain` first lets queued output leave at the current rate. Async-signal-safe.
// Returns false (errno set) when refused.
bool restore_line_settings(int fd, const SavedLineSettings& settings, bool drain);

// Sets both directions of `fd` to `rate` bit/s, a rate that has no termios constant.
// Returns false (errno set) when refused.
bool set_custom_rate(int fd, std::int32_t rate);

}  // namespace posix_detail

#endif
