// The port list from the system's own records: the tty class in sysfs names every port and
// its device, the device's ancestors give the driver and the USB facts, /dev/serial gives
// the stable names, /proc the processes that hold a port and the services that run, udev's
// database whether ModemManager is told to leave a port alone. Nothing is opened but
// these records; no port is.
#include "platform/posix/port_list_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/serial_ports.h"

const port_list_roots SYSTEM_PORT_ROOTS = {
    "/sys",
    "/dev",
    "/proc",
    "/run/udev/data",
    {"/usr/lib/udev/rules.d", "/lib/udev/rules.d", "/etc/udev/rules.d"},
    "/etc/group"};

namespace {

// A path of the tree, built piece by piece; one that does not fit stays empty, and so
// names nothing.
struct path_text {
  char text[PATH_MAX];
};

path_text path_of(const char* first, const char* second = nullptr, const char* third = nullptr,
                  const char* fourth = nullptr) {
  path_text path;
  path.text[0] = '\0';
  std::size_t length = 0;
  const char* parts[] = {first, second, third, fourth};
  for (const char* part : parts) {
    if (part == nullptr) continue;
    const bool slash = length > 0 && path.text[length - 1] != '/' && part[0] != '/';
    const std::size_t part_length = std::strlen(part);
    if (length + (slash ? 1 : 0) + part_length >= sizeof path.text) {
      path.text[0] = '\0';
      return path;
    }
    if (slash) path.text[length++] = '/';
    std::memcpy(path.text + length, part, part_length);
    length += part_length;
    path.text[length] = '\0';
  }
  return path;
}

template <std::size_t N>
void copy_text(char (&to)[N], const char* from) {
  std::size_t length = std::strlen(from);
  if (length >= N) length = N - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// The first line of a small file, its line end dropped; false when it cannot be read.
template <std::size_t N>
bool read_line(const char* path, char (&text)[N]) {
  text[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  ssize_t got = read(fd, text, N - 1);
  close(fd);
  if (got < 0) return false;
  text[got] = '\0';
  char* end = std::strchr(text, '\n');
  if (end != nullptr) *end = '\0';
  return true;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The name of the driver bound to the device folder `device`, "" when none is; true when
// the driver is the serial core's own layer (its port and controller devices), which
// stands between a UART's tty and the UART's real driver.
bool driver_of(const char* device, char (&driver)[PORT_WORD_SIZE]) {
  driver[0] = '\0';
  char target[PATH_MAX];
  path_text link = path_of(device, "driver");
  ssize_t length = readlink(link.text, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  copy_text(driver, base_name(target));
  return std::strstr(target, "/bus/serial-base/") != nullptr;
}

bool same_file(const struct stat& a, const struct stat& b) {
  if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

struct chip_name {
  const char* vendor;
  const char* product;
  const char* chip;
};
constexpr chip_name CHIPS[] = {
    {"0403", "6001", "FTDI FT232R"}, {"0403", "6010", "FTDI FT2232"},
    {"0403", "6011", "FTDI FT4232"}, {"0403", "6014", "FTDI FT232H"},
    {"0403", "6015", "FTDI FT-X"},   {"1a86", "7523", "CH340"},
    {"1a86", "7522", "CH340K"},      {"1a86", "5523", "CH341"},
    {"10c4", "ea60", "CP210x"},      {"10c4", "ea70", "CP2105"},
    {"10c4", "ea71", "CP2108"},      {"067b", "2303", "PL2303"},
    {"067b", "23a3", "PL2303GC"},    {"067b", "23d3", "PL2303GL"},
};

// The USB device above the folder `folder`: the first ancestor with a vendor ID, up to the
// sysfs root. false when there is none (the port is not on USB).
bool read_usb(const char* sys_root, const char* folder, port_usb* usb) {
  *usb = port_usb{};
  char at[PATH_MAX];
  if (realpath(folder, at) == nullptr) return false;
  char root[PATH_MAX];
  if (realpath(sys_root, root) == nullptr) return false;
  const std::size_t root_length = std::strlen(root);
  for (;;) {
    if (std::strncmp(at, root, root_length) != 0 || std::strlen(at) <= root_length) return false;
    char vendor[8];
    char product[8];
    if (read_line(path_of(at, "idVendor").text, vendor) &&
        read_line(path_of(at, "idProduct").text, product)) {
      std::snprintf(usb->id, sizeof usb->id, "%.4s:%.4s", vendor, product);
      const char* chip = usb_serial_chip(vendor, product);
      copy_text(usb->chip, chip != nullptr ? chip : "");
      read_line(path_of(at, "serial").text, usb->serial);
      read_line(path_of(at, "product").text, usb->product);
      return true;
    }
    char* slash = std::strrchr(at, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
  }
}

// tty names in their natural order: the letters, then the number as a number.
int compare_names(const char* a, const char* b) {
  std::size_t a_letters = std::strcspn(a, "0123456789");
  std::size_t b_letters = std::strcspn(b, "0123456789");
  int letters = std::strncmp(a, b, a_letters < b_letters ? a_letters : b_letters);
  if (letters != 0) return letters;
  if (a_letters != b_letters) return a_letters < b_letters ? -1 : 1;
  long a_number = std::strtol(a + a_letters, nullptr, 10);
  long b_number = std::strtol(b + b_letters, nullptr, 10);
  if (a_number != b_number) return a_number < b_number ? -1 : 1;
  return std::strcmp(a, b);
}

// The tty class's candidates, as many as any machine has.
constexpr int TTY_CAPACITY = 512;
struct tty_names {
  char name[TTY_CAPACITY][32];
  int count;
};

// A UART the kernel registered without finding one behind it (most ttyS1..ttyS31 of a
// PC) has type 0, PORT_UNKNOWN: no port.
bool is_missing_uart(const char* tty_folder) {
  char type[16];
  return read_line(path_of(tty_folder, "type").text, type) && std::strcmp(type, "0") == 0;
}

// The group file's entry for `gid`: its name, and whether it lists `user` as a member.
void group_of(const char* group_file, gid_t gid, const char* user, char (&name)[PORT_WORD_SIZE],
              bool* lists_user) {
  name[0] = '\0';
  *lists_user = false;
  FILE* file = std::fopen(group_file, "re");
  if (file == nullptr) {
    std::snprintf(name, sizeof name, "%lu", static_cast<unsigned long>(gid));
    return;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    char* fields[4] = {line, nullptr, nullptr, nullptr};
    for (int i = 1; i < 4; ++i) {
      char* colon = std::strchr(fields[i - 1], ':');
      if (colon == nullptr) break;
      *colon = '\0';
      fields[i] = colon + 1;
    }
    if (fields[3] == nullptr || !is_digits(fields[2])) continue;
    if (std::strtoul(fields[2], nullptr, 10) != gid) continue;
    copy_text(name, fields[0]);
    char* rest = nullptr;
    for (char* member = strtok_r(fields[3], ",", &rest); member != nullptr;
         member = strtok_r(nullptr, ",", &rest)) {
      if (user != nullptr && std::strcmp(member, user) == 0) *lists_user = true;
    }
    break;
  }
  std::fclose(file);
  if (name[0] == '\0') std::snprintf(name, sizeof name, "%lu", static_cast<unsigned long>(gid));
}

// Whether `user` may read and write the node `node` (its mode bits, as the kernel judges
// them), and if not, what would let it.
void judge_access(const port_list_roots& roots, const port_list_user& user, const struct stat& node,
                  port_entry* entry) {
  constexpr mode_t READ_WRITE_USER = S_IRUSR | S_IWUSR;
  constexpr mode_t READ_WRITE_GROUP = S_IRGRP | S_IWGRP;
  constexpr mode_t READ_WRITE_OTHER = S_IROTH | S_IWOTH;
  bool in_group = false;
  for (int i = 0; i < user.group_count; ++i) in_group = in_group || user.groups[i] == node.st_gid;
  bool allowed;
  if (user.uid == 0) {
    allowed = true;
  } else if (user.uid == node.st_uid) {
    allowed = (node.st_mode & READ_WRITE_USER) == READ_WRITE_USER;
  } else if (in_group) {
    allowed = (node.st_mode & READ_WRITE_GROUP) == READ_WRITE_GROUP;
  } else {
    allowed = (node.st_mode & READ_WRITE_OTHER) == READ_WRITE_OTHER;
  }
  if (allowed) {
    entry->access = PORT_ACCESS_OK;
    return;
  }
  if (!in_group && user.uid != node.st_uid &&
      (node.st_mode & READ_WRITE_GROUP) == READ_WRITE_GROUP) {
    bool listed = false;
    group_of(roots.group_file, node.st_gid, user.name, entry->group, &listed);
    entry->access = listed ? PORT_ACCESS_LOG_IN_AGAIN : PORT_ACCESS_JOIN_GROUP;
    return;
  }
  entry->access = PORT_ACCESS_DENIED;
}

// The first link in the folder `folder` that leads to the node `node`, into `name`.
template <std::size_t N>
void link_to(const char* folder, const char* prefix, const struct stat& node, char (&name)[N]) {
  name[0] = '\0';
  DIR* dir = opendir(folder);
  if (dir == nullptr) return;
  for (struct dirent* item = readdir(dir); item != nullptr; item = readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    if (prefix != nullptr && std::strncmp(item->d_name, prefix, std::strlen(prefix)) != 0) {
      continue;
    }
    path_text path = path_of(folder, item->d_name);
    struct stat link;
    struct stat target;
    if (lstat(path.text, &link) != 0 || !S_ISLNK(link.st_mode)) continue;
    if (stat(path.text, &target) != 0 || !same_file(target, node)) continue;
    copy_text(name, path.text);
    break;
  }
  closedir(dir);
}

// Whether udev's record of the device `major`:`minor` tells ModemManager to leave it.
bool modem_manager_ignores(const char* udev_data, unsigned major_number, unsigned minor_number) {
  char name[32];
  std::snprintf(name, sizeof name, "c%u:%u", major_number, minor_number);
  FILE* file = std::fopen(path_of(udev_data, name).text, "re");
  if (file == nullptr) return false;
  bool ignored = false;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    if (std::strcmp(line, "E:ID_MM_DEVICE_IGNORE=1") == 0) ignored = true;
  }
  std::fclose(file);
  return ignored;
}

// The ports' nodes as stat saw them, beside the list.
struct node_facts {
  struct stat node[PORT_LIST_CAPACITY];
  bool known[PORT_LIST_CAPACITY];
};

void add_holder(port_entry* entry, const char* proc, long pid) {
  char pid_text[24];
  std::snprintf(pid_text, sizeof pid_text, "%ld", pid);
  if (entry->holders > 0 && entry->holder_pid == pid) return;
  ++entry->holders;
  if (entry->holder_pid != 0) return;
  entry->holder_pid = static_cast<std::int32_t>(pid);
  read_line(path_of(proc, pid_text, "comm").text, entry->holder_name);
}

// The processes: who holds each port open, which services run, and how many processes
// keep their open files from this user.
void read_processes(const port_list_roots& roots, const node_facts& nodes, port_list* list) {
  DIR* proc = opendir(roots.proc);
  if (proc == nullptr) return;
  for (struct dirent* item = readdir(proc); item != nullptr; item = readdir(proc)) {
    if (!is_digits(item->d_name)) continue;
    const long pid = std::strtol(item->d_name, nullptr, 10);
    char comm[PORT_WORD_SIZE];
    if (read_line(path_of(roots.proc, item->d_name, "comm").text, comm)) {
      if (std::strcmp(comm, "brltty") == 0 && list->brltty_pid == 0) {
        list->brltty_pid = static_cast<std::int32_t>(pid);
      }
      if (std::strcmp(comm, "ModemManager") == 0 && list->modem_manager_pid == 0) {
        list->modem_manager_pid = static_cast<std::int32_t>(pid);
      }
    }
    path_text fd_folder = path_of(roots.proc, item->d_name, "fd");
    DIR* fds = opendir(fd_folder.text);
    if (fds == nullptr) {
      if (errno != ENOENT) ++list->hidden_processes;  // ENOENT: the process has ended
      continue;
    }
    for (struct dirent* fd = readdir(fds); fd != nullptr; fd = readdir(fds)) {
      if (!is_digits(fd->d_name)) continue;
      struct stat target;
      if (stat(path_of(fd_folder.text, fd->d_name).text, &target) != 0) continue;
      if (!S_ISCHR(target.st_mode) && !S_ISREG(target.st_mode)) continue;
      for (int i = 0; i < list->port_count; ++i) {
        if (nodes.known[i] && same_file(target, nodes.node[i])) {
          add_holder(&list->ports[i], roots.proc, pid);
        }
      }
    }
    closedir(fds);
  }
  closedir(proc);
}

// The locks the kernel lists for everyone, other users' included: "1: FLOCK ADVISORY WRITE
// 812 00:05:1041 0 EOF", the file named by its filesystem's device (hex) and inode.
void read_locks(const port_list_roots& roots, const node_facts& nodes, port_list* list) {
  FILE* file = std::fopen(path_of(roots.proc, "locks").text, "re");
  if (file == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    char kind[16];
    char mode[16];
    char access[16];
    long pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long inode = 0;
    // A waiting lock ("1: -> FLOCK ...") holds nothing yet; sscanf does not match it.
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid,
                    &major_number, &minor_number, &inode) != 7) {
      continue;
    }
    for (int i = 0; i < list->port_count; ++i) {
      const struct stat& node = nodes.node[i];
      if (nodes.known[i] && node.st_dev == makedev(major_number, minor_number) &&
          node.st_ino == inode) {
        add_holder(&list->ports[i], roots.proc, pid);
      }
    }
  }
  std::fclose(file);
}

// A udev rule file that starts brltty: its name says so, or its text does.
void find_brltty_rules(const port_list_roots& roots, port_list* list) {
  for (const char* folder : roots.udev_rules) {
    if (folder == nullptr) continue;
    DIR* dir = opendir(folder);
    if (dir == nullptr) continue;
    for (struct dirent* item = readdir(dir); item != nullptr; item = readdir(dir)) {
      const std::size_t length = std::strlen(item->d_name);
      if (length < 6 || std::strcmp(item->d_name + length - 6, ".rules") != 0) continue;
      path_text path = path_of(folder, item->d_name);
      bool names_brltty = std::strstr(item->d_name, "brltty") != nullptr;
      if (!names_brltty) {
        FILE* file = std::fopen(path.text, "re");
        if (file == nullptr) continue;
        char line[1024];
        while (!names_brltty && std::fgets(line, sizeof line, file) != nullptr) {
          names_brltty = line[0] != '#' && std::strstr(line, "brltty") != nullptr;
        }
        std::fclose(file);
      }
      if (names_brltty) {
        copy_text(list->brltty_rules, path.text);
        break;
      }
    }
    closedir(dir);
    if (list->brltty_rules[0] != '\0') return;
  }
}

// USB interfaces of known serial chips that carry no tty: the adapter the system saw and
// then lost to a claim, or that no driver took.
void find_lost_adapters(const port_list_roots& roots, port_list* list) {
  path_text folder = path_of(roots.sys, "bus/usb/devices");
  DIR* dir = opendir(folder.text);
  if (dir == nullptr) return;
  for (struct dirent* item = readdir(dir); item != nullptr; item = readdir(dir)) {
    if (std::strchr(item->d_name, ':') == nullptr) continue;  // a device, not an interface
    path_text interface = path_of(folder.text, item->d_name);
    port_usb usb;
    if (!read_usb(roots.sys, path_of(interface.text, "..").text, &usb)) continue;
    if (usb.chip[0] == '\0') continue;
    bool has_tty = false;
    DIR* children = opendir(interface.text);
    if (children == nullptr) continue;
    for (struct dirent* child = readdir(children); child != nullptr; child = readdir(children)) {
      has_tty = has_tty || std::strncmp(child->d_name, "tty", 3) == 0;
    }
    closedir(children);
    if (has_tty) continue;
    if (list->lost_count == PORT_LIST_LOST_CAPACITY) {
      ++list->lost_left_out;
      continue;
    }
    port_lost_adapter& lost = list->lost[list->lost_count++];
    lost.usb = usb;
    driver_of(interface.text, lost.interface_driver);
  }
  closedir(dir);
}

// The tty class's ports with a device behind them, in natural order.
bool list_ttys(const char* class_folder, tty_names* names) {
  names->count = 0;
  DIR* dir = opendir(class_folder);
  if (dir == nullptr) return false;
  for (struct dirent* item = readdir(dir); item != nullptr; item = readdir(dir)) {
    if (item->d_name[0] == '.' || std::strlen(item->d_name) >= sizeof names->name[0]) continue;
    path_text tty = path_of(class_folder, item->d_name);
    struct stat device;
    if (stat(path_of(tty.text, "device").text, &device) != 0) continue;  // a virtual tty
    if (is_missing_uart(tty.text) || names->count == TTY_CAPACITY) continue;
    // Insert in order.
    int at = names->count;
    while (at > 0 && compare_names(names->name[at - 1], item->d_name) > 0) {
      std::memcpy(names->name[at], names->name[at - 1], sizeof names->name[at]);
      --at;
    }
    copy_text(names->name[at], item->d_name);
    ++names->count;
  }
  closedir(dir);
  return true;
}

}  // namespace

const char* usb_serial_chip(const char* vendor, const char* product) {
  for (const chip_name& chip : CHIPS) {
    if (strcasecmp(chip.vendor, vendor) == 0 && strcasecmp(chip.product, product) == 0) {
      return chip.chip;
    }
  }
  return nullptr;
}

int read_port_list(const port_list_roots& roots, const port_list_user& user,
                   const char* const (&settings)[COM_PORT_COUNT], port_list* list) {
  *list = port_list{};
  static tty_names names;  // too large for the stack
  path_text class_folder = path_of(roots.sys, "class/tty");
  if (!list_ttys(class_folder.text, &names)) return -1;

  static node_facts nodes;
  nodes = node_facts{};
  struct stat setting_node[COM_PORT_COUNT];
  bool setting_known[COM_PORT_COUNT];
  for (int n = 0; n < COM_PORT_COUNT; ++n) {
    setting_known[n] = settings[n] != nullptr && stat(settings[n], &setting_node[n]) == 0;
  }

  path_text by_id = path_of(roots.dev, "serial/by-id");
  path_text by_path = path_of(roots.dev, "serial/by-path");
  for (int t = 0; t < names.count; ++t) {
    if (list->port_count == PORT_LIST_CAPACITY) {
      ++list->ports_left_out;
      continue;
    }
    const int index = list->port_count++;
    port_entry& entry = list->ports[index];
    const char* name = names.name[t];
    copy_text(entry.device, path_of(roots.dev, name).text);
    path_text tty = path_of(class_folder.text, name);

    // The driver: the device's, or past the serial core's layer, its parent's.
    char device[PATH_MAX];
    if (realpath(path_of(tty.text, "device").text, device) != nullptr) {
      for (int up = 0; up < 4 && driver_of(device, entry.driver); ++up) {
        char* slash = std::strrchr(device, '/');
        if (slash == nullptr) break;
        *slash = '\0';
      }
      read_usb(roots.sys, device, &entry.usb);
    }

    struct stat& node = nodes.node[index];
    if (stat(entry.device, &node) != 0) {
      entry.access = PORT_ACCESS_DENIED;
      continue;
    }
    nodes.known[index] = true;
    judge_access(roots, user, node, &entry);
    link_to(by_id.text, nullptr, node, entry.by_id);
    link_to(by_path.text, nullptr, node, entry.by_path);
    link_to(roots.dev, "radprog-", node, entry.link);
    for (int n = 0; n < COM_PORT_COUNT; ++n) {
      if (setting_known[n] && same_file(setting_node[n], node)) {
        entry.named_by = static_cast<std::int16_t>(entry.named_by | (1 << n));
      }
    }
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char numbers[32];
    if (entry.usb.id[0] != '\0' && read_line(path_of(tty.text, "dev").text, numbers) &&
        std::sscanf(numbers, "%u:%u", &major_number, &minor_number) == 2) {
      entry.modem_manager_may_probe =
          !modem_manager_ignores(roots.udev_data, major_number, minor_number);
    }
  }

  read_processes(roots, nodes, list);
  read_locks(roots, nodes, list);
  if (list->modem_manager_pid == 0) {
    for (int i = 0; i < list->port_count; ++i) list->ports[i].modem_manager_may_probe = false;
  }
  find_brltty_rules(roots, list);
  find_lost_adapters(roots, list);
  return 0;
}

std::int16_t read_system_port_list(port_list* list) {
  // The devices as the open would take them; port_device's text is its own until its next
  // call, so each is kept.
  static char devices[COM_PORT_COUNT][PATH_MAX];
  const char* settings[COM_PORT_COUNT];
  for (int n = 0; n < COM_PORT_COUNT; ++n) {
    copy_text(devices[n], posix_detail::port_device(static_cast<std::int16_t>(n)));
    settings[n] = devices[n][0] == '/' ? devices[n] : nullptr;
  }
  constexpr int GROUPS_CAPACITY = 256;
  static gid_t groups[GROUPS_CAPACITY + 1];
  int count = getgroups(GROUPS_CAPACITY, groups);
  if (count < 0) count = 0;
  groups[count++] = getegid();
  const struct passwd* account = getpwuid(geteuid());
  static char user_name[PORT_WORD_SIZE];
  copy_text(user_name, account != nullptr ? account->pw_name : "");
  const port_list_user user = {user_name[0] != '\0' ? user_name : nullptr, geteuid(), groups,
                               count};
  return read_port_list(SYSTEM_PORT_ROOTS, user, settings, list) == 0 ? 0 : -1;
}

std::int16_t read_stable_name(const char* dev_root, const char* device, char* name,
                              std::size_t capacity) {
  if (capacity == 0) return -1;
  name[0] = '\0';
  struct stat node;
  if (stat(device, &node) != 0) return -1;
  char found[PORT_TEXT_SIZE];
  link_to(path_of(dev_root, "serial/by-id").text, nullptr, node, found);
  if (found[0] == '\0' || std::strlen(found) >= capacity) return -1;
  std::memcpy(name, found, std::strlen(found) + 1);
  return 0;
}
