// radprog's udev rule (packaging/61-radprog.rules), parsed and run as udev runs it: every
// line is keys with udev's operators and quoted values, every GOTO has its LABEL, and on
// devices of the test's making the file as installed changes nothing, while its example
// lines, listed as a user lists them, give the adapter the dialout group, ModemManager's
// ignore mark and its /dev/radprog-N link, and leave every other device alone. Debian 12's
// udev has no `udevadm verify`; this stands in for it.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Key {
  std::string name;       // "ATTRS", "ENV", "GOTO", ...
  std::string attribute;  // what stands in braces, "" when none
  std::string op;         // "==", "!=", "=", "+=", "-=", ":="
  std::string value;
};

struct Rule {
  int line;
  std::vector<Key> keys;
};

bool is_match(const std::string& op) { return op == "==" || op == "!="; }

// Keys udev knows, with whether they take an attribute in braces.
const std::map<std::string, bool> kKeys = {
    {"ACTION", false},  {"DEVPATH", false}, {"KERNEL", false},    {"KERNELS", false},
    {"NAME", false},    {"SYMLINK", false}, {"SUBSYSTEM", false}, {"SUBSYSTEMS", false},
    {"DRIVER", false},  {"DRIVERS", false}, {"ATTR", true},       {"ATTRS", true},
    {"ENV", true},      {"TAG", false},     {"TAGS", false},      {"TEST", true},
    {"PROGRAM", false}, {"RESULT", false},  {"OWNER", false},     {"GROUP", false},
    {"MODE", false},    {"RUN", true},      {"LABEL", false},     {"GOTO", false},
    {"IMPORT", true},   {"OPTIONS", false}, {"CONST", true},      {"SYSCTL", true}};
// Keys that only match, and keys that only assign.
const std::vector<std::string> kMatchOnly = {
    "ACTION",  "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER",
    "DRIVERS", "ATTRS",   "TAGS",   "TEST",    "PROGRAM",   "RESULT",     "CONST"};
const std::vector<std::string> kAssignOnly = {"OWNER", "GROUP", "MODE",   "RUN",
                                              "LABEL", "GOTO",  "IMPORT", "OPTIONS"};

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Parses the rule file's text; every fault found goes into `faults` with its line.
std::vector<Rule> parse(const std::string& text, std::vector<std::string>* faults) {
  std::vector<Rule> rules;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  const std::regex key_re(R"(\s*([A-Z]+)(\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)\"\s*)");
  while (std::getline(lines, line)) {
    ++number;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    if (line.back() == '\\') {
      faults->push_back("line " + std::to_string(number) + ": continued lines are not used here");
      continue;
    }
    Rule rule{number, {}};
    std::size_t at = 0;
    while (at < line.size()) {
      std::size_t comma = std::string::npos;
      // A comma inside quotes belongs to the value.
      bool quoted = false;
      for (std::size_t i = at; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ',' && !quoted) {
          comma = i;
          break;
        }
      }
      const std::string part =
          line.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      std::smatch match;
      if (!std::regex_match(part, match, key_re)) {
        faults->push_back("line " + std::to_string(number) + ": not a key: " + part);
        break;
      }
      Key key{match[1], match[3], match[4], match[5]};
      auto known = kKeys.find(key.name);
      if (known == kKeys.end()) {
        faults->push_back("line " + std::to_string(number) + ": unknown key " + key.name);
      } else if (known->second != !key.attribute.empty() && key.name != "RUN" &&
                 key.name != "IMPORT") {
        faults->push_back("line " + std::to_string(number) + ": " + key.name +
                          (known->second ? " needs" : " takes no") + " attribute");
      } else if (is_match(key.op) && contains(kAssignOnly, key.name)) {
        faults->push_back("line " + std::to_string(number) + ": " + key.name + " cannot match");
      } else if (!is_match(key.op) && contains(kMatchOnly, key.name)) {
        faults->push_back("line " + std::to_string(number) + ": " + key.name + " cannot assign");
      }
      rule.keys.push_back(key);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    rules.push_back(rule);
  }
  // Every GOTO jumps forward to a LABEL.
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (const Key& key : rules[r].keys) {
      if (key.name != "GOTO") continue;
      bool found = false;
      for (std::size_t later = r + 1; later < rules.size(); ++later) {
        for (const Key& label : rules[later].keys) {
          found = found || (label.name == "LABEL" && label.value == key.value);
        }
      }
      if (!found) {
        faults->push_back("line " + std::to_string(rules[r].line) + ": GOTO " + key.value +
                          " has no LABEL after it");
      }
    }
  }
  return rules;
}

// A device as udev sees it at an event: its own keys, and its parents' attributes.
struct Device {
  std::string action = "add";
  std::string subsystem = "tty";
  std::string kernel;
  std::vector<std::map<std::string, std::string>> parents;  // ATTRS, nearest first
  std::map<std::string, std::string> env;
  // What the rules assigned.
  std::string group;
  std::string mode;
  std::vector<std::string> symlinks;
};

// udev's patterns: alternatives split at '|', each a shell glob.
bool pattern_matches(const std::string& pattern, const std::string& value) {
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = pattern.find('|', start);
    const std::string one = pattern.substr(start, bar == std::string::npos ? bar : bar - start);
    if (fnmatch(one.c_str(), value.c_str(), 0) == 0) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

std::string substitute(const std::string& value, const Device& device) {
  static const std::regex env_re(R"(\$env\{([^}]*)\})");
  std::string out;
  std::sregex_iterator it(value.begin(), value.end(), env_re);
  std::size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    out += value.substr(last, it->position() - last);
    auto found = device.env.find((*it)[1]);
    if (found != device.env.end()) out += found->second;
    last = it->position() + it->length();
  }
  return out + value.substr(last);
}

// Runs the rules on `device` as udev does: a rule whose matches all hold does its
// assignments; GOTO skips to its LABEL.
void run(const std::vector<Rule>& rules, Device* device) {
  std::string skip_to;
  for (const Rule& rule : rules) {
    bool is_label = false;
    for (const Key& key : rule.keys) {
      if (key.name == "LABEL" && key.value == skip_to) is_label = true;
    }
    if (!skip_to.empty()) {
      if (is_label) skip_to.clear();
      continue;
    }
    bool holds = true;
    for (const Key& key : rule.keys) {
      if (!is_match(key.op) || key.name == "ATTRS") continue;
      bool found;
      if (key.name == "ACTION") {
        found = pattern_matches(key.value, device->action);
      } else if (key.name == "SUBSYSTEM") {
        found = pattern_matches(key.value, device->subsystem);
      } else if (key.name == "KERNEL") {
        found = pattern_matches(key.value, device->kernel);
      } else if (key.name == "ENV") {
        auto env = device->env.find(key.attribute);
        found = pattern_matches(key.value, env != device->env.end() ? env->second : "");
      } else {
        ADD_FAILURE() << "line " << rule.line << ": the test cannot run the key " << key.name;
        return;
      }
      holds = holds && (key.op == "==" ? found : !found);
    }
    // ATTRS: one parent must hold every ATTRS key of the rule.
    std::vector<const Key*> attrs;
    for (const Key& key : rule.keys) {
      if (key.name == "ATTRS") attrs.push_back(&key);
    }
    if (!attrs.empty()) {
      bool one_holds = false;
      for (const auto& parent : device->parents) {
        bool all = true;
        for (const Key* key : attrs) {
          auto attribute = parent.find(key->attribute);
          all = all && attribute != parent.end() && pattern_matches(key->value, attribute->second);
        }
        one_holds = one_holds || all;
      }
      holds = holds && one_holds;
    }
    if (!holds) continue;
    for (const Key& key : rule.keys) {
      if (is_match(key.op)) continue;
      const std::string value = substitute(key.value, *device);
      if (key.name == "GOTO") skip_to = value;
      if (key.name == "GROUP") device->group = value;
      if (key.name == "MODE") device->mode = value;
      if (key.name == "ENV") device->env[key.attribute] = value;
      if (key.name == "SYMLINK") device->symlinks.push_back(value);
    }
  }
  EXPECT_TRUE(skip_to.empty()) << "GOTO " << skip_to << " ran off the end";
}

std::string rule_file() {
  std::ifstream file(RADPROG_UDEV_RULE);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The file with its two example lines listed under "Your adapters", as a user lists them.
std::string listed_file() {
  std::string text = rule_file();
  std::string examples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("#   ATTRS{", 0) == 0 || line.rfind("#   ENV{ID_PATH}", 0) == 0) {
      examples += line.substr(4) + "\n";
    }
  }
  EXPECT_NE(examples.find("RADPROG_PORT}=\"1\""), std::string::npos) << examples;
  EXPECT_NE(examples.find("RADPROG_PORT}=\"2\""), std::string::npos) << examples;
  const std::string mark = "# Your adapters, one line each:\n";
  const std::size_t at = text.find(mark);
  EXPECT_NE(at, std::string::npos);
  return text.insert(at + mark.size(), examples);
}

Device ftdi_adapter(const std::string& serial) {
  Device device;
  device.kernel = "ttyUSB0";
  device.parents = {{},
                    {{"bInterfaceNumber", "00"}},
                    {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", serial}}};
  device.env["ID_PATH"] = "pci-0000:00:14.0-usb-0:3:1.0";
  return device;
}

TEST(UdevRuleTest, EveryLineIsUdevSyntax) {
  std::vector<std::string> faults;
  parse(rule_file(), &faults);
  parse(listed_file(), &faults);
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

TEST(UdevRuleTest, AsInstalledItChangesNothing) {
  std::vector<std::string> faults;
  const std::vector<Rule> rules = parse(rule_file(), &faults);
  Device device = ftdi_adapter("A10K3XYZ");
  run(rules, &device);
  EXPECT_EQ(device.group, "");
  EXPECT_TRUE(device.symlinks.empty());
  EXPECT_EQ(device.env.count("ID_MM_DEVICE_IGNORE"), 0u);
}

TEST(UdevRuleTest, AListedAdapterGetsTheGroupTheIgnoreMarkAndItsLink) {
  std::vector<std::string> faults;
  const std::vector<Rule> rules = parse(listed_file(), &faults);
  ASSERT_TRUE(faults.empty());

  Device by_serial = ftdi_adapter("A10K3XYZ");
  run(rules, &by_serial);
  EXPECT_EQ(by_serial.group, "dialout");
  EXPECT_EQ(by_serial.mode, "0660");
  EXPECT_EQ(by_serial.env["ID_MM_DEVICE_IGNORE"], "1");
  EXPECT_EQ(by_serial.symlinks, std::vector<std::string>{"radprog-1"});

  // A CH340 without a serial number, known by its socket.
  Device by_socket;
  by_socket.kernel = "ttyUSB3";
  by_socket.parents = {{}, {{"idVendor", "1a86"}, {"idProduct", "7523"}}};
  by_socket.env["ID_PATH"] = "pci-0000:00:14.0-usb-0:2:1.0";
  run(rules, &by_socket);
  EXPECT_EQ(by_socket.symlinks, std::vector<std::string>{"radprog-2"});
  EXPECT_EQ(by_socket.env["ID_MM_DEVICE_IGNORE"], "1");
}

TEST(UdevRuleTest, LeavesOtherDevicesAndEventsAlone) {
  std::vector<std::string> faults;
  const std::vector<Rule> rules = parse(listed_file(), &faults);
  Device other = ftdi_adapter("B20Q9");  // another adapter of the same chip
  Device removed = ftdi_adapter("A10K3XYZ");
  removed.action = "remove";
  Device uart = ftdi_adapter("A10K3XYZ");
  uart.kernel = "ttyS0";
  Device not_tty = ftdi_adapter("A10K3XYZ");
  not_tty.subsystem = "usb";
  for (Device* device : {&other, &removed, &uart, &not_tty}) {
    run(rules, device);
    EXPECT_TRUE(device->symlinks.empty()) << device->kernel << " " << device->action;
    EXPECT_EQ(device->group, "");
    EXPECT_EQ(device->env.count("ID_MM_DEVICE_IGNORE"), 0u);
  }
}

}  // namespace
