// The port list read from a machine of the test's own making: a sysfs, /dev, /proc and
// udev tree laid out as the kernel and udev lay theirs out (a UART behind the serial core's
// layer, an FTDI adapter, a CDC ACM device, a CH340 claimed through usbfs, a UART the
// kernel registered with nothing behind it, a virtual tty), read by the same code that reads
// the real one.
#include "platform/posix/port_list_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char kUsb[] = "sys/devices/pci0000:00/0000:00:14.0/usb1";
const char kById[] = "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
const char kByPath[] = "pci-0000:00:14.0-usb-0:2:1.0-port0";

class FakeMachine {
 public:
  FakeMachine() {
    char pattern[] = "/tmp/radprog-ports-XXXXXX";
    root_ = mkdtemp(pattern);
    // A UART on the serial core's port and controller devices, under its pnp device.
    const std::string uart = "sys/devices/pnp0/00:00/00:00:0/00:00:0.0";
    tty("ttyS0", uart + "/tty/ttyS0", "4:64", "4");
    link(uart + "/tty/ttyS0/device", "../../../00:00:0.0");
    link(uart + "/driver", "../../../../../bus/serial-base/drivers/port");
    link("sys/devices/pnp0/00:00/00:00:0/driver", "../../../../bus/serial-base/drivers/ctrl");
    link("sys/devices/pnp0/00:00/driver", "../../../bus/pnp/drivers/serial");
    // ttyS1: registered, no UART behind it.
    tty("ttyS1", "sys/devices/platform/serial8250/tty/ttyS1", "4:65", "0");
    link("sys/devices/platform/serial8250/tty/ttyS1/device", "../../../serial8250");
    // A virtual console: no device.
    tty("tty0", "sys/devices/virtual/tty/tty0", "4:0", "");

    // An FTDI adapter: usb-serial port ttyUSB0 under interface 1-2:1.0.
    usb_device("1-2", "0403", "6001", "A10K3XYZ", "FT232R USB UART");
    const std::string ftdi = std::string(kUsb) + "/1-2/1-2:1.0/ttyUSB0";
    tty("ttyUSB0", ftdi + "/tty/ttyUSB0", "188:0", "");
    link(ftdi + "/tty/ttyUSB0/device", "../../../ttyUSB0");
    link(ftdi + "/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
    interface("1-2:1.0", "ftdi_sio");
    // A CDC ACM device of a chip the list does not know: its tty under the interface.
    usb_device("1-3", "2e8a", "000a", "E6616407E3", "Pico");
    const std::string acm = std::string(kUsb) + "/1-3/1-3:1.0";
    tty("ttyACM0", acm + "/tty/ttyACM0", "166:0", "");
    link(acm + "/tty/ttyACM0/device", "../../../1-3:1.0");
    interface("1-3:1.0", "cdc_acm");
    // A CH340 whose interface a program claimed through usbfs: no tty.
    usb_device("1-4", "1a86", "7523", "", "USB Serial");
    interface("1-4:1.0", "usbfs");
    // A hub's interface: no serial chip, no tty, not an adapter.
    usb_device("1-1", "1d6b", "0002", "", "Hub");
    interface("1-1:1.0", "hub");

    for (const char* name : {"ttyS0", "ttyS1", "ttyUSB0", "ttyACM0"})
      file("dev/" + std::string(name), "");
    link("dev/serial/by-id/" + std::string(kById), "../../ttyUSB0");
    link("dev/serial/by-path/" + std::string(kByPath), "../../ttyUSB0");
    link("dev/radprog-1", "ttyUSB0");

    // ModemManager holds ttyACM0 open; picocom holds ttyUSB0 by a lock only (its open file
    // hidden, as another user's is); brltty's open files are hidden from this user.
    process(100, "ModemManager");
    fs::create_symlink(path("dev/ttyACM0"), path("proc/100/fd/7"));
    process(300, "picocom");
    file("proc/200/comm", "brltty\n");
    file("proc/200/fd", "");  // opendir fails, as on another user's process
    struct stat usb0;
    stat(path("dev/ttyUSB0").c_str(), &usb0);
    char locks[256];
    std::snprintf(locks, sizeof locks,
                  "1: POSIX  ADVISORY  WRITE 999 00:01:2 0 EOF\n"
                  "2: FLOCK  ADVISORY  WRITE 300 %02x:%02x:%lu 0 EOF\n"
                  "2: -> FLOCK  ADVISORY  WRITE 301 %02x:%02x:%lu 0 EOF\n",
                  major(usb0.st_dev), minor(usb0.st_dev), static_cast<unsigned long>(usb0.st_ino),
                  major(usb0.st_dev), minor(usb0.st_dev), static_cast<unsigned long>(usb0.st_ino));
    file("proc/locks", locks);

    file("run/udev/data/c188:0", "E:ID_VENDOR_ID=0403\nE:ID_MM_DEVICE_IGNORE=1\n");
    file("run/udev/data/c166:0", "E:ID_VENDOR_ID=2e8a\n");
    file("usr/lib/udev/rules.d/85-brltty.rules", "# brltty\n");
    file("usr/lib/udev/rules.d/60-serial.rules", "# nothing of brltty\n");

    struct stat node;
    stat(path("dev/ttyS0").c_str(), &node);
    node_gid_ = node.st_gid;
    // Another user than the files' owner, in none of their groups.
    user_.name = "me";
    user_.uid = getuid() + 1;
    user_.groups = groups_;
    user_.group_count = 0;
    set_group_file("");
  }
  ~FakeMachine() { fs::remove_all(root_); }

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  void file(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(path(relative)).parent_path());
    std::ofstream(path(relative)) << text;
  }
  void link(const std::string& relative, const std::string& target) {
    fs::create_directories(fs::path(path(relative)).parent_path());
    fs::create_symlink(target, path(relative));
  }
  // The group file names the nodes' group dialout, with `members`.
  void set_group_file(const std::string& members) {
    file("etc/group", "staff:x:" + std::to_string(node_gid_ + 1) +
                          ":me\ndialout:x:" + std::to_string(node_gid_) + ":" + members + "\n");
  }
  void join_node_group() {
    groups_[0] = node_gid_;
    user_.group_count = 1;
  }
  void be_root() { user_.uid = 0; }

  port_list read(const char* const (&settings)[COM_PORT_COUNT]) {
    strings_ = {path("sys"),
                path("dev"),
                path("proc"),
                path("run/udev/data"),
                path("usr/lib/udev/rules.d"),
                path("etc/group")};
    const port_list_roots roots = {strings_[0].c_str(),
                                   strings_[1].c_str(),
                                   strings_[2].c_str(),
                                   strings_[3].c_str(),
                                   {strings_[4].c_str(), nullptr, nullptr},
                                   strings_[5].c_str()};
    port_list list;
    result_ = read_port_list(roots, user_, settings, &list);
    return list;
  }
  port_list read() {
    const char* none[COM_PORT_COUNT] = {nullptr, nullptr, nullptr, nullptr};
    return read(none);
  }
  int result() const { return result_; }

 private:
  void tty(const std::string& name, const std::string& folder, const std::string& numbers,
           const std::string& type) {
    file(folder + "/dev", numbers + "\n");
    if (!type.empty()) file(folder + "/type", type + "\n");
    link("sys/class/tty/" + name, "../../" + folder.substr(4));
  }
  void usb_device(const std::string& name, const std::string& vendor, const std::string& product,
                  const std::string& serial, const std::string& text) {
    const std::string folder = std::string(kUsb) + "/" + name;
    file(folder + "/idVendor", vendor + "\n");
    file(folder + "/idProduct", product + "\n");
    if (!serial.empty()) file(folder + "/serial", serial + "\n");
    file(folder + "/product", text + "\n");
    link("sys/bus/usb/devices/" + name, "../../../" + folder.substr(4));
  }
  void interface(const std::string& name, const std::string& driver) {
    const std::string device = name.substr(0, name.find(':'));
    const std::string folder = std::string(kUsb) + "/" + device + "/" + name;
    fs::create_directories(path(folder));
    link(folder + "/driver", "../../../../../../bus/usb/drivers/" + driver);
    link("sys/bus/usb/devices/" + name, "../../../" + folder.substr(4));
  }
  void process(int pid, const std::string& name) {
    file("proc/" + std::to_string(pid) + "/comm", name + "\n");
    fs::create_directories(path("proc/" + std::to_string(pid) + "/fd"));
  }

  std::string root_;
  gid_t node_gid_ = 0;
  gid_t groups_[1] = {0};
  port_list_user user_{};
  std::vector<std::string> strings_;
  int result_ = 0;
};

const port_entry* find(const port_list& list, const std::string& device) {
  for (int i = 0; i < list.port_count; ++i) {
    if (device == list.ports[i].device) return &list.ports[i];
  }
  return nullptr;
}

TEST(PortListReaderTest, ListsThePortsWithDevicesInTheirNaturalOrder) {
  FakeMachine machine;
  const port_list list = machine.read();
  ASSERT_EQ(machine.result(), 0);
  ASSERT_EQ(list.port_count, 3);  // no ttyS1 (no UART), no tty0 (virtual)
  EXPECT_EQ(list.ports[0].device, machine.path("dev/ttyACM0"));
  EXPECT_EQ(list.ports[1].device, machine.path("dev/ttyS0"));
  EXPECT_EQ(list.ports[2].device, machine.path("dev/ttyUSB0"));
}

TEST(PortListReaderTest, GivesEachPortItsDriverChipAndStableNames) {
  FakeMachine machine;
  const port_list list = machine.read();
  const port_entry* uart = find(list, machine.path("dev/ttyS0"));
  ASSERT_NE(uart, nullptr);
  EXPECT_STREQ(uart->driver, "serial");  // past the serial core's port and ctrl
  EXPECT_STREQ(uart->usb.id, "");
  EXPECT_STREQ(uart->by_id, "");

  const port_entry* ftdi = find(list, machine.path("dev/ttyUSB0"));
  ASSERT_NE(ftdi, nullptr);
  EXPECT_STREQ(ftdi->driver, "ftdi_sio");
  EXPECT_STREQ(ftdi->usb.id, "0403:6001");
  EXPECT_STREQ(ftdi->usb.chip, "FTDI FT232R");
  EXPECT_STREQ(ftdi->usb.serial, "A10K3XYZ");
  EXPECT_STREQ(ftdi->usb.product, "FT232R USB UART");
  EXPECT_EQ(ftdi->by_id, machine.path("dev/serial/by-id/") + kById);
  EXPECT_EQ(ftdi->by_path, machine.path("dev/serial/by-path/") + kByPath);
  EXPECT_EQ(ftdi->link, machine.path("dev/radprog-1"));

  const port_entry* acm = find(list, machine.path("dev/ttyACM0"));
  ASSERT_NE(acm, nullptr);
  EXPECT_STREQ(acm->driver, "cdc_acm");
  EXPECT_STREQ(acm->usb.id, "2e8a:000a");
  EXPECT_STREQ(acm->usb.chip, "");  // not a chip the list knows
  EXPECT_STREQ(acm->usb.serial, "E6616407E3");
}

TEST(PortListReaderTest, NamesTheHoldersSeenInOpenFilesAndInTheLockList) {
  FakeMachine machine;
  const port_list list = machine.read();
  const port_entry* acm = find(list, machine.path("dev/ttyACM0"));
  const port_entry* ftdi = find(list, machine.path("dev/ttyUSB0"));
  const port_entry* uart = find(list, machine.path("dev/ttyS0"));
  ASSERT_TRUE(acm != nullptr && ftdi != nullptr && uart != nullptr);
  EXPECT_EQ(acm->holders, 1);
  EXPECT_EQ(acm->holder_pid, 100);
  EXPECT_STREQ(acm->holder_name, "ModemManager");
  EXPECT_EQ(ftdi->holders, 1);  // the lock's holder; the waiting lock holds nothing
  EXPECT_EQ(ftdi->holder_pid, 300);
  EXPECT_STREQ(ftdi->holder_name, "picocom");
  EXPECT_EQ(uart->holders, 0);
  EXPECT_EQ(list.hidden_processes, 1);
}

TEST(PortListReaderTest, FindsTheServicesThatTakeAdaptersAndTheAdapterLost) {
  FakeMachine machine;
  const port_list list = machine.read();
  EXPECT_EQ(list.modem_manager_pid, 100);
  EXPECT_EQ(list.brltty_pid, 200);
  EXPECT_EQ(list.brltty_rules, machine.path("usr/lib/udev/rules.d/85-brltty.rules"));
  // ModemManager leaves the FTDI adapter alone (udev marks it), and probes the ACM device;
  // the UART is not on USB.
  EXPECT_FALSE(find(list, machine.path("dev/ttyUSB0"))->modem_manager_may_probe);
  EXPECT_TRUE(find(list, machine.path("dev/ttyACM0"))->modem_manager_may_probe);
  EXPECT_FALSE(find(list, machine.path("dev/ttyS0"))->modem_manager_may_probe);
  ASSERT_EQ(list.lost_count, 1);  // the CH340; neither the hub nor the adapters with a port
  EXPECT_STREQ(list.lost[0].usb.id, "1a86:7523");
  EXPECT_STREQ(list.lost[0].usb.chip, "CH340");
  EXPECT_STREQ(list.lost[0].interface_driver, "usbfs");
}

TEST(PortListReaderTest, SaysWhichSettingNamesEachPortThroughAnyLink) {
  FakeMachine machine;
  const std::string by_id = machine.path("dev/serial/by-id/") + kById;
  const std::string uart = machine.path("dev/ttyS0");
  const std::string link = machine.path("dev/radprog-1");
  const std::string missing = machine.path("dev/ttyUSB9");
  const char* settings[COM_PORT_COUNT] = {by_id.c_str(), uart.c_str(), link.c_str(),
                                          missing.c_str()};
  const port_list list = machine.read(settings);
  EXPECT_EQ(find(list, machine.path("dev/ttyUSB0"))->named_by, 0b0101);  // COM1 and COM3
  EXPECT_EQ(find(list, uart)->named_by, 0b0010);
  EXPECT_EQ(find(list, machine.path("dev/ttyACM0"))->named_by, 0);
}

// Whether the user may open a node, from its mode, the user's groups and the group file.
struct AccessCase {
  const char* name;
  mode_t mode;
  bool in_group;
  const char* group_members;
  bool root;
  std::int16_t access;
};

void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }

class PortAccessTest : public testing::TestWithParam<AccessCase> {};

TEST_P(PortAccessTest, JudgesFromTheModeAndTheGroups) {
  const AccessCase& c = GetParam();
  FakeMachine machine;
  chmod(machine.path("dev/ttyUSB0").c_str(), c.mode);
  if (c.in_group) machine.join_node_group();
  if (c.root) machine.be_root();
  machine.set_group_file(c.group_members);
  const port_list list = machine.read();
  const port_entry* ftdi = find(list, machine.path("dev/ttyUSB0"));
  ASSERT_NE(ftdi, nullptr);
  EXPECT_EQ(ftdi->access, c.access);
  if (c.access == PORT_ACCESS_JOIN_GROUP || c.access == PORT_ACCESS_LOG_IN_AGAIN) {
    EXPECT_STREQ(ftdi->group, "dialout");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortAccessTest,
    testing::Values(AccessCase{"InTheGroup", 0660, true, "", false, PORT_ACCESS_OK},
                    AccessCase{"NotInTheGroup", 0660, false, "", false, PORT_ACCESS_JOIN_GROUP},
                    AccessCase{"ListedButNotInThisLogin", 0660, false, "root,me", false,
                               PORT_ACCESS_LOG_IN_AGAIN},
                    AccessCase{"OthersMayOpenIt", 0666, false, "", false, PORT_ACCESS_OK},
                    AccessCase{"GroupMayOnlyRead", 0640, false, "", false, PORT_ACCESS_DENIED},
                    AccessCase{"OwnersAlone", 0600, true, "", false, PORT_ACCESS_DENIED},
                    AccessCase{"Root", 0600, false, "", true, PORT_ACCESS_OK}),
    [](const testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

TEST(PortListReaderTest, FindsTheByIdNameOfANodeAndNoneForAPortWithout) {
  FakeMachine machine;
  char name[PORT_TEXT_SIZE];
  const std::string dev = machine.path("dev");
  EXPECT_EQ(read_stable_name(dev.c_str(), machine.path("dev/ttyUSB0").c_str(), name, sizeof name),
            0);
  EXPECT_EQ(name, machine.path("dev/serial/by-id/") + kById);
  EXPECT_EQ(read_stable_name(dev.c_str(), machine.path("dev/ttyACM0").c_str(), name, sizeof name),
            -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(read_stable_name(dev.c_str(), machine.path("dev/ttyUSB9").c_str(), name, sizeof name),
            -1);
}

TEST(PortListReaderTest, AMachineWithoutATtyClassShowsNoPorts) {
  FakeMachine machine;
  fs::remove_all(machine.path("sys/class"));
  const port_list list = machine.read();
  EXPECT_EQ(machine.result(), -1);
  EXPECT_EQ(list.port_count, 0);
}

TEST(PortListReaderTest, KnowsTheCommonUsbSerialChips) {
  EXPECT_STREQ(usb_serial_chip("1a86", "7523"), "CH340");
  EXPECT_STREQ(usb_serial_chip("10C4", "EA60"), "CP210x");
  EXPECT_STREQ(usb_serial_chip("067b", "2303"), "PL2303");
  EXPECT_EQ(usb_serial_chip("1d6b", "0002"), nullptr);
}

}  // namespace
