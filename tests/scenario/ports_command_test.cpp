// radprog-check ports on the simulated platform: the list the platform gives, written one
// port a line, what stands in the way named with its way out, the exit code that says
// whether anything does, and no port opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "control/check_commands.h"
#include "platform/port_list.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"
#include "sim/sim_platform.h"

namespace scenario {
namespace {

// Starts the console text of each run here, so the tests that compare the whole console put it
// before their own text.
const std::string kBanner = "\nGeneral Purpose 80C52 Bench Check v1.3\n\n";

// Fills a fixed character array of a platform struct. The array's size is deduced from its type,
// so text that is too long is cut and still ends in a zero.
template <std::size_t N>
void set(char (&to)[N], const char* from) {
  std::snprintf(to, N, "%s", from);
}

// A built-in port with no USB data and no stable names. The empty braces zero each field not set
// here, so it has no holder and no COM setting names it.
port_entry uart() {
  port_entry port{};
  set(port.device, "/dev/ttyS0");
  set(port.driver, "serial");
  port.access = PORT_ACCESS_OK;
  return port;
}

// A USB adapter with both kinds of stable name. The save tests rely on the two being different, to
// tell which of them was written.
port_entry ftdi_adapter() {
  port_entry port{};
  set(port.device, "/dev/ttyUSB0");
  set(port.driver, "ftdi_sio");
  set(port.usb.id, "0403:6001");
  set(port.usb.chip, "FTDI FT232R");
  set(port.usb.serial, "A10K3XYZ");
  set(port.usb.product, "FT232R USB UART");
  set(port.by_id, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0");
  set(port.by_path, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
  port.access = PORT_ACCESS_OK;
  return port;
}

// An adapter that is plugged in but has no port, because its interface is bound to usbfs instead
// of a serial driver. It goes into the list of lost adapters, not the list of ports.
port_lost_adapter claimed_ch340() {
  port_lost_adapter lost{};
  set(lost.usb.id, "1a86:7523");
  set(lost.usb.chip, "CH340");
  set(lost.usb.product, "USB Serial");
  set(lost.interface_driver, "usbfs");
  return lost;
}

// One simulated computer with its list of ports. The radio must be declared before the platform,
// since members are built in that order and the platform is built from the radio.
struct Machine {
  Machine() : platform(radio) {}
  sim::RunResult run() { return sim::run_program(platform, {"ports"}, radprog_check_main); }
  void add(const port_entry& port) { list.ports[list.port_count++] = port; }
  // Hands the list to the platform, so it is called once the list is filled and before the program
  // runs. A result of -1 plays a system that shows no ports.
  void give(std::int16_t result = 0) { platform.set_port_list(list, result); }
  sim::RadioModel radio{sim::RadioSettings{}};
  sim::SimPlatform platform;
  port_list list{};
};

// Compares the whole console, so an extra line or a changed order fails too. The plain port shows
// which parts of a line are left out when their fields are empty.
TEST(PortsCommandTest, ListsEachPortOnOneLineAndPassesWhenNothingIsInTheWay) {
  Machine machine;
  machine.add(uart());
  port_entry adapter = ftdi_adapter();
  // Bit 0 stands for COM1 and bit 2 for COM3, which gives "the setting of COM1 and COM3" in the
  // expected line.
  adapter.named_by = 0b0101;
  machine.add(adapter);
  machine.give();
  sim::RunResult result = machine.run();
  EXPECT_EQ(result.exit_code, CHECK_PASSED);
  EXPECT_EQ(machine.platform.console(),
            kBanner +
                "/dev/ttyS0: driver serial; you may open it; held by no process seen\n"
                "/dev/ttyUSB0: FTDI FT232R, USB 0403:6001 serial A10K3XYZ \"FT232R USB UART\", "
                "driver ftdi_sio; by-id "
                "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0; by-path "
                "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0; you may open it; held "
                "by no process seen; the setting of COM1 and COM3 names it\n");
  EXPECT_FALSE(machine.platform.port_open());
  EXPECT_TRUE(machine.platform.signals().empty());  // no line ever moved
}

// Puts several obstacles on one machine: a port closed to the user, a port held by other
// processes, and an adapter without a port. Each must get its own line, and together they give one
// failing exit code.
TEST(PortsCommandTest, NamesWhatStandsInTheWayWithTheWayOut) {
  Machine machine;
  port_entry serial = uart();
  serial.access = PORT_ACCESS_JOIN_GROUP;
  set(serial.group, "dialout");
  machine.add(serial);
  port_entry adapter = ftdi_adapter();
  adapter.named_by = 1;
  // Two holders but one known by number and name, so the line reads "process 640 (ModemManager)
  // and 1 more".
  adapter.holders = 2;
  adapter.holder_pid = 640;
  set(adapter.holder_name, "ModemManager");
  adapter.modem_manager_may_probe = true;
  machine.add(adapter);
  // The same process number as the holder's. The report then has two lines on it: one for holding
  // the port now, one for being able to open it at other times.
  machine.list.modem_manager_pid = 640;
  machine.list.lost[machine.list.lost_count++] = claimed_ch340();
  // The process number and the rule file are both named in the line on the lost adapter, as the
  // likely reason why it has no port.
  machine.list.brltty_pid = 900;
  set(machine.list.brltty_rules, "/usr/lib/udev/rules.d/85-brltty.rules");
  machine.list.hidden_processes = 3;
  machine.give();
  sim::RunResult result = machine.run();
  EXPECT_EQ(result.exit_code, CHECK_FAILED);
  const std::string& console = machine.platform.console();
  // Pieces of the report, each looked for on its own. Some begin or end inside a line, and their
  // order is not checked.
  for (const char* line : {
           "/dev/ttyS0: driver serial; you may not open it: join the group dialout; held by "
           "no process seen\n",
           "; held by process 640 (ModemManager) and 1 more; the setting of COM1 names it\n",
           "3 processes of other users do not show their open files: a port one of them holds "
           "open without a lock shows as held by no process.\n",
           "To open /dev/ttyS0 and the ports of its group: sudo adduser \"$USER\" dialout, "
           "then log in again.\n",
           "/dev/ttyUSB0 is held by process 640 (ModemManager): radprog cannot have it until "
           "that ends.\n",
           "ModemManager (process 640) runs and may open /dev/ttyUSB0, moving RTS and DTR",
           "USB adapter CH340, USB 1a86:7523 \"USB Serial\" has no port: a program has claimed "
           "it, as brltty (process 900) does by its udev rule "
           "/usr/lib/udev/rules.d/85-brltty.rules: sudo apt-get remove brltty",
       }) {
    EXPECT_NE(console.find(line), std::string::npos) << line << "\nin:\n" << console;
  }
  EXPECT_FALSE(machine.platform.port_open());
}

// The rule file is there, but no brltty process and no lost adapter. That earns a warning only,
// and the exit code still says passed.
TEST(PortsCommandTest, WarnsOfBrlttyWithoutFailingWhileNoAdapterIsLost) {
  Machine machine;
  machine.add(ftdi_adapter());
  set(machine.list.brltty_rules, "/usr/lib/udev/rules.d/85-brltty.rules");
  machine.give();
  sim::RunResult result = machine.run();
  EXPECT_EQ(result.exit_code, CHECK_PASSED);
  EXPECT_NE(machine.platform.console().find(
                "brltty is installed and its udev rule /usr/lib/udev/rules.d/85-brltty.rules "
                "claims some USB serial adapters"),
            std::string::npos);
}

TEST(PortsCommandTest, CannotRunWhereTheSystemShowsNoPortsOrWithMoreWords) {
  Machine machine;
  // A failed listing is not the same as an empty one: the run ends as not done instead of passed.
  machine.give(-1);
  EXPECT_EQ(machine.run().exit_code, CHECK_NOT_RUN);
  EXPECT_EQ(machine.platform.console(),
            kBanner + "The system shows no serial ports here (no tty class in /sys).\n");

  Machine extra;
  // The listing itself succeeds here, so the refusal can only come from the extra word.
  extra.give();
  EXPECT_EQ(sim::run_program(extra.platform, {"ports", "-2"}, radprog_check_main).exit_code,
            CHECK_NOT_RUN);
  EXPECT_EQ(extra.platform.console(),
            kBanner + "usage : radprog-check ports [--save COMn DEVICE]\n");
}

// Gives the text the program wrote to a path. The marker for a missing file keeps "nothing
// written" apart from "written but empty".
std::string saved_text(const sim::SimPlatform& platform, const std::string& path) {
  auto found = platform.stored_files().find(path);
  if (found == platform.stored_files().end()) return "<not saved>";
  return std::string(found->second.begin(), found->second.end());
}

// Each case runs the save on a fresh machine with the same two ports, and compares the whole file
// afterwards, so a lost or reordered line fails.
TEST(PortsSaveTest, WritesTheStableNameIntoTheUsersFileKeepingEveryOtherLine) {
  const std::string user = sim::SimPlatform::kUserSettingsPath;
  const std::string by_id = ftdi_adapter().by_id;
  struct Case {
    const char* name;
    std::string before;  // the user's file, "" for none
    std::vector<std::string> args;
    // An empty text here means that the run must be refused and nothing written.
    std::string after;
  };
  // In the second case the COM2 line is replaced where it stands, although it has blanks around
  // its name and the word is given as "com2"; the unfinished last line gains its line end. In the
  // third the port is found by its by-path name, yet its by-id name is saved, and the old line
  // keeps its \r\n.
  const Case cases[] = {
      {"NoFileYet",
       "",
       {"ports", "--save", "COM1", "/dev/ttyUSB0"},
       "RADPROG_COM1=" + by_id + "\n"},
      {"ItsLineReplaced",
       "# my bench\nRADPROG_GIVE_UP=60\n  RADPROG_COM2 = /dev/ttyUSB0\nRADPROG_COM1=/dev/ttyS0",
       {"ports", "--save", "com2", "/dev/ttyUSB0"},
       "# my bench\nRADPROG_GIVE_UP=60\nRADPROG_COM2=" + by_id + "\nRADPROG_COM1=/dev/ttyS0\n"},
      {"NamedByItsByPathName",
       "RADPROG_COM4=/dev/ttyS3\r\n",
       {"ports", "--save", "COM1", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
       "RADPROG_COM4=/dev/ttyS3\r\nRADPROG_COM1=" + by_id + "\n"},
      {"AFileWithAFaultIsLeftAlone",
       "RADPROG_COM10X=never read\n",
       {"ports", "--save", "COM1", "/dev/ttyUSB0"},
       ""},  // the fault stops the run first
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.add(uart());
    machine.add(ftdi_adapter());
    machine.give();
    // Skipped for the empty text, so the first case runs with no file at all instead of an empty
    // one.
    if (!c.before.empty()) machine.platform.set_settings_file(SETTINGS_USER_FILE, c.before);
    sim::RunResult result = sim::run_program(machine.platform, c.args, radprog_check_main);
    if (c.after.empty()) {
      EXPECT_EQ(result.exit_code, CHECK_NOT_RUN) << c.name;
      // Only files written by the program are looked at here: the faulty file set above does not
      // count as saved.
      EXPECT_EQ(saved_text(machine.platform, user), "<not saved>") << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_code, CHECK_PASSED) << c.name;
    EXPECT_EQ(saved_text(machine.platform, user), c.after) << c.name;
    EXPECT_NE(machine.platform.console().find(" is " + by_id + ", saved in " + user + ".\n"),
              std::string::npos)
        << c.name;
  }
}

// Covers a port with neither stable name, which is saved under its device name with a remark on
// the console, and then three requests that must be refused.
TEST(PortsSaveTest, SavesANameWithoutAStableOneAsItIsAndRefusesWhatIsNoPort) {
  Machine machine;
  port_entry ch340 = ftdi_adapter();
  set(ch340.device, "/dev/ttyUSB1");
  set(ch340.by_id, "");
  set(ch340.by_path, "");
  machine.add(ch340);
  machine.give();
  EXPECT_EQ(sim::run_program(machine.platform, {"ports", "--save", "COM3", "/dev/ttyUSB1"},
                             radprog_check_main)
                .exit_code,
            CHECK_PASSED);
  EXPECT_EQ(saved_text(machine.platform, sim::SimPlatform::kUserSettingsPath),
            "RADPROG_COM3=/dev/ttyUSB1\n");
  EXPECT_NE(machine.platform.console().find("/dev/ttyUSB1 has no stable name"), std::string::npos);

  // In turn: a device that is not in the list, a COM name that is not accepted, and a missing
  // device.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"ports", "--save", "COM1", "/dev/ttyUSB7"},
                                             {"ports", "--save", "COM5", "/dev/ttyUSB1"},
                                             {"ports", "--save", "COM1"}}) {
    // A new machine for each request, so the file saved in the first half cannot appear among its
    // stored files.
    Machine other;
    other.add(ch340);
    other.give();
    EXPECT_EQ(sim::run_program(other.platform, args, radprog_check_main).exit_code, CHECK_NOT_RUN)
        << args.back();
    EXPECT_TRUE(other.platform.stored_files().empty()) << args.back();
  }
}

}  // namespace
}  // namespace scenario
