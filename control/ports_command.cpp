// radprog-check ports: the list the platform reads (platform/port_list.h), written out one
// port a line, then what stands in the way, each with the command that clears it.
#include "control/ports_command.h"

#include <cstring>

#include "control/check_commands.h"
#include "platform/platform.h"
#include "platform/port_list.h"
#include "platform/settings.h"
#include "run/run_end.h"

namespace {

// Large for the stack; the list is read once a run.
port_list ports;

// "COM1", "COM1 and COM3", "COM1, COM2 and COM4".
void print_settings(std::int16_t named_by) {
  int left = 0;
  for (int n = 0; n < COM_PORT_COUNT; ++n) left += (named_by >> n) & 1;
  for (int n = 0; n < COM_PORT_COUNT; ++n) {
    if (((named_by >> n) & 1) == 0) continue;
    console_printf("COM%d", n + 1);
    --left;
    console_print(left > 1 ? ", " : left == 1 ? " and " : "");
  }
}

void print_usb(const port_usb& usb) {
  if (usb.chip[0] != '\0') console_printf("%s, ", usb.chip);
  console_printf("USB %s", usb.id);
  if (usb.serial[0] != '\0') console_printf(" serial %s", usb.serial);
  if (usb.product[0] != '\0') console_printf(" \"%s\"", usb.product);
}

// One line: the node, what it is, its stable names, the user's access, its holder and the
// settings that name it.
void print_port(const port_entry& port) {
  console_print(port.device);
  console_print(": ");
  if (port.usb.id[0] != '\0') {
    print_usb(port.usb);
    console_print(", ");
  }
  if (port.driver[0] != '\0') {
    console_printf("driver %s", port.driver);
  } else {
    console_print("no driver named");
  }
  if (port.by_id[0] != '\0') console_printf("; by-id %s", port.by_id);
  if (port.by_path[0] != '\0') console_printf("; by-path %s", port.by_path);
  if (port.link[0] != '\0') console_printf("; link %s", port.link);
  if (port.usb.id[0] != '\0' && port.by_id[0] == '\0' && port.link[0] == '\0') {
    console_print("; no stable name");
  }
  switch (port.access) {
    case PORT_ACCESS_OK:
      console_print("; you may open it");
      break;
    case PORT_ACCESS_JOIN_GROUP:
      console_printf("; you may not open it: join the group %s", port.group);
      break;
    case PORT_ACCESS_LOG_IN_AGAIN:
      console_printf("; you may not open it yet: log in again to be in the group %s", port.group);
      break;
    default:
      console_print("; you may not open it");
      break;
  }
  if (port.holders == 0) {
    console_print("; held by no process seen");
  } else {
    console_printf("; held by process %ld (%s)", static_cast<long>(port.holder_pid),
                   port.holder_name[0] != '\0' ? port.holder_name : "name not shown");
    if (port.holders > 1) console_printf(" and %d more", port.holders - 1);
  }
  if (port.named_by != 0) {
    console_print("; the setting of ");
    print_settings(port.named_by);
    console_print(" names it");
  }
  console_print("\n");
}

// The group the ports' access asks for, once each group, with the command that joins it.
// true when a port is kept from the user.
bool advise_access() {
  bool kept = false;
  for (int i = 0; i < ports.port_count; ++i) {
    const port_entry& port = ports.ports[i];
    if (port.access == PORT_ACCESS_OK) continue;
    kept = true;
    bool said = false;
    for (int j = 0; j < i; ++j) {
      said = said || (ports.ports[j].access == port.access &&
                      std::strcmp(ports.ports[j].group, port.group) == 0);
    }
    if (said) continue;
    if (port.access == PORT_ACCESS_JOIN_GROUP) {
      console_printf(
          "To open %s and the ports of its group: sudo adduser \"$USER\" %s, then log in "
          "again.\n",
          port.device, port.group);
    } else if (port.access == PORT_ACCESS_LOG_IN_AGAIN) {
      console_printf(
          "You were added to the group %s after this login began: log out and in again "
          "(or run: newgrp %s).\n",
          port.group, port.group);
    } else {
      console_printf("Only its owner may open %s: see who set it so (ls -l %s).\n", port.device,
                     port.device);
    }
  }
  return kept;
}

// A port a setting names that a process holds: radprog would find it busy.
bool advise_holders() {
  bool held = false;
  for (int i = 0; i < ports.port_count; ++i) {
    const port_entry& port = ports.ports[i];
    if (port.holders == 0 || port.named_by == 0) continue;
    held = true;
    console_printf("%s is held by process %ld (%s): radprog cannot have it until that ends.\n",
                   port.device, static_cast<long>(port.holder_pid),
                   port.holder_name[0] != '\0' ? port.holder_name : "name not shown");
  }
  return held;
}

// ModemManager opens new USB serial ports, moves their lines and sends AT commands: on a
// radio's cable, Vpp switched and bytes sent to the radio.
bool advise_modem_manager() {
  int probed = 0;
  for (int i = 0; i < ports.port_count; ++i) probed += ports.ports[i].modem_manager_may_probe;
  if (probed == 0) return false;
  console_printf("ModemManager (process %ld) runs and may open ",
                 static_cast<long>(ports.modem_manager_pid));
  int left = probed;
  for (int i = 0; i < ports.port_count; ++i) {
    if (!ports.ports[i].modem_manager_may_probe) continue;
    console_print(ports.ports[i].device);
    --left;
    console_print(left > 1 ? ", " : left == 1 ? " and " : "");
  }
  console_print(
      ", moving RTS and DTR (Vpp on a radio's cable) and sending to the radio: list the "
      "adapter in radprog's udev rule (60-radprog.rules), or stop it: sudo systemctl stop "
      "ModemManager\n");
  return true;
}

// brltty's udev rule starts it for the USB IDs of some serial chips (the CH340 among
// them), and it claims the adapter's interface: the port vanishes a second after the plug.
const char BRLTTY_WAY_OUT[] =
    "sudo apt-get remove brltty (or, to keep it for a braille display: sudo systemctl mask "
    "brltty-udev.service), then plug the adapter in again";

bool advise_lost_adapters() {
  for (int i = 0; i < ports.lost_count; ++i) {
    const port_lost_adapter& lost = ports.lost[i];
    console_print("USB adapter ");
    print_usb(lost.usb);
    if (std::strcmp(lost.interface_driver, "usbfs") == 0) {
      console_print(" has no port: a program has claimed it");
      if (ports.brltty_pid != 0) {
        console_printf(", as brltty (process %ld) does", static_cast<long>(ports.brltty_pid));
      }
      if (ports.brltty_rules[0] != '\0') {
        console_printf(" by its udev rule %s", ports.brltty_rules);
      }
      console_print(ports.brltty_pid != 0 || ports.brltty_rules[0] != '\0' ? ": " : ".\n");
      if (ports.brltty_pid != 0 || ports.brltty_rules[0] != '\0') {
        console_print(BRLTTY_WAY_OUT);
        console_print("\n");
      }
    } else if (lost.interface_driver[0] != '\0') {
      console_printf(" has no port: the driver %s holds it without one.\n", lost.interface_driver);
    } else {
      console_print(
          " has no port: no driver has taken it (is the chip's kernel module there? "
          "lsmod, modprobe).\n");
    }
  }
  if (ports.lost_left_out > 0) {
    console_printf("... and %d more USB adapters without a port.\n", ports.lost_left_out);
  }
  if (ports.lost_count == 0 && (ports.brltty_pid != 0 || ports.brltty_rules[0] != '\0')) {
    console_print("brltty");
    if (ports.brltty_pid != 0) {
      console_printf(" (process %ld) runs", static_cast<long>(ports.brltty_pid));
    } else {
      console_print(" is installed");
    }
    if (ports.brltty_rules[0] != '\0') console_printf(" and its udev rule %s", ports.brltty_rules);
    console_print(
        " claims some USB serial adapters (the CH340 among them) as they are plugged in: "
        "if an adapter's port vanishes a second after the plug, ");
    console_print(BRLTTY_WAY_OUT);
    console_print("\n");
  }
  return ports.lost_count > 0;
}

[[noreturn]] void ports_usage() {
  console_print("usage : radprog-check ports [--save COMn DEVICE]\n");
  end_run(CHECK_NOT_RUN);
}

// ---- --save ---------------------------------------------------------------------------

// The user's file as it is and as it will be: room for the file and one line more.
char file_text[SETTINGS_FILE_CAPACITY];
char new_text[SETTINGS_FILE_CAPACITY + SETTING_VALUE_CAPACITY + 32];

// The port `device` names: its node or any of its stable names; nullptr when none.
const port_entry* port_named(const char* device) {
  for (int i = 0; i < ports.port_count; ++i) {
    const port_entry& port = ports.ports[i];
    const char* names[] = {port.device, port.by_id, port.by_path, port.link};
    for (const char* name : names) {
      if (name[0] != '\0' && std::strcmp(name, device) == 0) return &port;
    }
  }
  return nullptr;
}

// Whether `line` (`length` bytes) sets `name`: blanks, the name, blanks, '='.
bool line_sets(const char* line, std::size_t length, const char* name) {
  std::size_t at = 0;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
  const std::size_t name_length = std::strlen(name);
  if (length - at < name_length || std::strncmp(line + at, name, name_length) != 0) return false;
  at += name_length;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
  return at < length && line[at] == '=';
}

[[noreturn]] void not_saved(const char* path, const char* reason) {
  console_printf("Not saved in %s: %s\n", path, reason);
  end_run(CHECK_NOT_RUN);
}

// Writes the stable name of the port `device` names into the user's file as the setting of
// COM`number`: its line replaced where the file has one, else added; every other line kept.
[[noreturn]] void save_port(int number, const char* device) {
  const port_entry* port = port_named(device);
  if (port == nullptr) {
    console_printf("%s is no serial port of this machine: radprog-check ports lists them.\n",
                   device);
    end_run(CHECK_NOT_RUN);
  }
  const char* stable = port->by_id[0] != '\0' ? port->by_id : port->link;
  if (stable[0] == '\0') {
    stable = port->device;
    if (port->usb.id[0] != '\0') {
      console_printf(
          "%s has no stable name (its adapter reports no serial number): saved as it is; list "
          "it in radprog's udev rule for a /dev/radprog-N link.\n",
          port->device);
    }
  }
  const char* path = settings_file_path(SETTINGS_USER_FILE);
  if (path[0] == '\0') not_saved("the user's configuration file", "no home folder is named");
  char setting[16];
  std::snprintf(setting, sizeof setting, "RADPROG_COM%d", number);

  std::size_t length = 0;
  const char* reason = "";
  const std::int16_t read =
      settings_file_read(SETTINGS_USER_FILE, file_text, sizeof file_text, &length, &reason);
  if (read == SETTINGS_FILE_FAILED) not_saved(path, reason);
  if (read == SETTINGS_FILE_MISSING) length = 0;

  std::size_t out = 0;
  bool replaced = false;
  auto put = [&](const char* bytes, std::size_t count) {
    if (out + count > sizeof new_text) not_saved(path, "the file would be too large");
    std::memcpy(new_text + out, bytes, count);
    out += count;
  };
  auto put_setting = [&]() {
    put(setting, std::strlen(setting));
    put("=", 1);
    put(stable, std::strlen(stable));
    put("\n", 1);
  };
  for (std::size_t start = 0; start < length;) {
    const char* end =
        static_cast<const char*>(std::memchr(file_text + start, '\n', length - start));
    const std::size_t line_end =
        end != nullptr ? static_cast<std::size_t>(end - file_text) : length;
    if (!replaced && line_sets(file_text + start, line_end - start, setting)) {
      put_setting();
      replaced = true;
    } else {
      put(file_text + start, line_end - start);
      put("\n", 1);
    }
    start = line_end + 1;
  }
  if (!replaced) put_setting();

  // The folder first: ~/.config/radprog is the user's, made 0700 when missing.
  char folder[SETTING_VALUE_CAPACITY];
  std::snprintf(folder, sizeof folder, "%s", path);
  char* slash = std::strrchr(folder, '/');
  if (slash != nullptr && slash != folder) *slash = '\0';
  if (store_make_folder(folder, &reason) != STORE_OK) not_saved(path, reason);
  if (store_save(path, reinterpret_cast<const std::uint8_t*>(new_text), out, 1, &reason) !=
      STORE_OK) {
    not_saved(path, reason);
  }
  console_printf("COM%d is %s, saved in %s.\n", number, stable, path);
  if (std::strcmp(setting_origin(setting), "the environment") == 0) {
    console_printf("%s in the environment overrides the file while it is set.\n", setting);
  }
  end_run(CHECK_PASSED);
}

}  // namespace

void ports_check(int argc, char* argv[]) {
  const bool save = argc == 3 && std::strcmp(argv[0], "--save") == 0;
  if (argc != 0 && !save) ports_usage();
  int number = 0;
  if (save) {
    const char* name = argv[1];
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm') || name[3] < '1' ||
        name[3] > static_cast<char>('0' + COM_PORT_COUNT) || name[4] != '\0') {
      ports_usage();
    }
    number = name[3] - '0';
  }
  if (port_list_read(&ports) != 0) {
    console_print("The system shows no serial ports here (no tty class in /sys).\n");
    end_run(CHECK_NOT_RUN);
  }
  if (save) save_port(number, argv[2]);
  if (ports.port_count == 0) console_print("No serial port found.\n");
  for (int i = 0; i < ports.port_count; ++i) print_port(ports.ports[i]);
  if (ports.ports_left_out > 0) console_printf("... and %d ports more.\n", ports.ports_left_out);
  if (ports.hidden_processes > 0 && ports.port_count > 0) {
    console_printf(
        "%d processes of other users do not show their open files: a port one of them "
        "holds open without a lock shows as held by no process.\n",
        ports.hidden_processes);
  }
  bool in_the_way = advise_access();
  in_the_way = advise_holders() || in_the_way;
  in_the_way = advise_modem_manager() || in_the_way;
  in_the_way = advise_lost_adapters() || in_the_way;
  end_run(in_the_way ? CHECK_FAILED : CHECK_PASSED);
}
