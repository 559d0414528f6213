// The port list read from sysfs, /dev, /proc and udev's own files. Every root is a
// parameter, so that the tests read a tree of their own making with the same code.
#ifndef RADPROG_PLATFORM_POSIX_PORT_LIST_READER_H
#define RADPROG_PLATFORM_POSIX_PORT_LIST_READER_H

#include <sys/types.h>

#include "platform/platform.h"
#include "platform/port_list.h"

// Where the system shows what the list reads: "/sys", "/dev", "/proc", "/run/udev/data",
// udev's rule folders (up to three, nullptr for none) and the group file.
struct port_list_roots {
  const char* sys;
  const char* dev;
  const char* proc;
  const char* udev_data;
  const char* udev_rules[3];
  const char* group_file;
};

// Whose access is judged: the user's name, user ID and every group ID its login carries.
struct port_list_user {
  const char* name;
  uid_t uid;
  const gid_t* groups;
  int group_count;
};

// The system's own roots.
extern const port_list_roots SYSTEM_PORT_ROOTS;

// Fills `list` (see port_list_read); `settings` are the four COMn devices as the platform
// would open them, nullptr for one that names no device. Returns 0, or -1 when `roots.sys`
// shows no tty class.
int read_port_list(const port_list_roots& roots, const port_list_user& user,
                   const char* const (&settings)[COM_PORT_COUNT], port_list* list);

// read_port_list on the system's roots, for this process's user and the four COMn devices
// as the platform opens them.
std::int16_t read_system_port_list(port_list* list);

// The by-id link under `dev_root`/serial/by-id to the node `device` leads to (see
// port_stable_name).
std::int16_t read_stable_name(const char* dev_root, const char* device, char* name,
                              std::size_t capacity);

// The chip of a USB serial adapter by its vendor and product IDs ("0403", "6001"), or
// nullptr when radprog does not know it.
const char* usb_serial_chip(const char* vendor, const char* product);

#endif
