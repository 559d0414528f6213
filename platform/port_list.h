// The machine's serial ports as the system shows them, for radprog-check's list: what each
// one is, who may open it and who holds it, which COMn setting names it, and the desktop
// services that take USB adapters away from the user.
//
// What a caller may rely on: port_list_read opens no port and changes nothing; it fills the
// list it is given and never waits on a port. A fact the system does not show is left
// empty ("", 0), never guessed.
#ifndef RADPROG_PLATFORM_PORT_LIST_H
#define RADPROG_PLATFORM_PORT_LIST_H

#include <cstddef>
#include <cstdint>

// The list holds this many ports and this many adapters without a port; more are counted
// in `ports_left_out` and `lost_left_out`.
constexpr int PORT_LIST_CAPACITY = 32;
constexpr int PORT_LIST_LOST_CAPACITY = 8;
// Room for a path or a device's own text, terminator included; longer ones are cut.
constexpr std::size_t PORT_TEXT_SIZE = 160;
constexpr std::size_t PORT_WORD_SIZE = 40;

// Whether the user may open a port.
constexpr std::int16_t PORT_ACCESS_OK = 0;
// The node's group may open it and the user is not in that group.
constexpr std::int16_t PORT_ACCESS_JOIN_GROUP = 1;
// The user is listed in the node's group, but this login does not carry it yet.
constexpr std::int16_t PORT_ACCESS_LOG_IN_AGAIN = 2;
// Neither the user nor a group of the node may open it (root's alone, say).
constexpr std::int16_t PORT_ACCESS_DENIED = 3;

// The USB facts of an adapter, "" where the device gives none.
struct port_usb {
  char id[10];                   // vendor:product, "0403:6001"
  char chip[PORT_WORD_SIZE];     // the chip, when the IDs are a known one: "FTDI FT232R"
  char serial[PORT_WORD_SIZE];   // the serial number the device reports
  char product[PORT_WORD_SIZE];  // the product text the device reports
};

struct port_entry {
  char device[PORT_TEXT_SIZE];   // the node: "/dev/ttyUSB0"
  char by_id[PORT_TEXT_SIZE];    // its name under /dev/serial/by-id, or ""
  char by_path[PORT_TEXT_SIZE];  // its name under /dev/serial/by-path, or ""
  char link[PORT_TEXT_SIZE];     // a /dev/radprog-N link to it (radprog's udev rule), or ""
  char driver[PORT_WORD_SIZE];   // the driver bound: "ftdi_sio", "cdc_acm", "serial8250"
  port_usb usb;                  // all "" for a port that is not on USB
  std::int16_t access;           // PORT_ACCESS_...
  char group[PORT_WORD_SIZE];    // the node's group, for PORT_ACCESS_JOIN_GROUP and _LOG_IN_AGAIN
  std::int32_t holder_pid;       // a process that holds it open or locked, 0 when none is seen
  char holder_name[PORT_WORD_SIZE];  // that process's command name
  std::int16_t holders;              // how many processes are seen holding it
  std::int16_t named_by;             // bit n set: the setting of COM(n+1) names this port
  bool modem_manager_may_probe;      // ModemManager runs and the port is not marked to be ignored
};

// A USB serial adapter the system has seen but that has no port: something claimed its
// interface (brltty does this to CH340 adapters, through usbfs) or no driver took it.
struct port_lost_adapter {
  port_usb usb;
  char interface_driver[PORT_WORD_SIZE];  // "usbfs" for a program's claim, "" for none
};

struct port_list {
  port_entry ports[PORT_LIST_CAPACITY];
  int port_count;
  int ports_left_out;
  port_lost_adapter lost[PORT_LIST_LOST_CAPACITY];
  int lost_count;
  int lost_left_out;
  std::int32_t brltty_pid;            // a running brltty, 0 when none is seen
  char brltty_rules[PORT_TEXT_SIZE];  // a udev rule file that starts brltty, or ""
  std::int32_t modem_manager_pid;     // a running ModemManager, 0 when none is seen
  // Processes whose open files the system does not show this user (other users'): a port
  // they hold open without a lock shows as held by nobody.
  int hidden_processes;
};

// What each platform gives for the port list.
class PlatformPortList {
 public:
  virtual std::int16_t port_list_read(port_list* list) = 0;
  virtual std::int16_t port_stable_name(const char* device, char* name, std::size_t capacity) = 0;

 protected:
  ~PlatformPortList() = default;
};

// Fills `list` with every serial port of the machine, in the order of their device names
// (ttyS before ttyUSB, ttyUSB2 before ttyUSB10), and with what stands in their way. Opens
// no port. 0 when the list could be read; -1 when the system shows no ports at all (no
// sysfs), the list then empty.
std::int16_t port_list_read(port_list* list);

// The name under /dev/serial/by-id that leads to the same node as `device` (a path such as
// /dev/ttyUSB0), zero-terminated in `name` (cut to `capacity` - 1 bytes): the name that
// follows the adapter when it comes back under another node. 0 when there is one; -1, with
// `name` "", when not (no such node, no serial number, not on USB). Opens nothing.
std::int16_t port_stable_name(const char* device, char* name, std::size_t capacity);

#endif
