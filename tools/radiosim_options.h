// radiosim's command line: the options, their values checked, and the radio's settings
// they make. Every option is one row of a table (its name, whether it takes a value, what
// it sets), so that adding one is one row and one line of the usage text.
#ifndef RADPROG_TOOLS_RADIOSIM_OPTIONS_H
#define RADPROG_TOOLS_RADIOSIM_OPTIONS_H

#include <string>

#include "sim/radio_model.h"

namespace radiosim {

struct Options {
  sim::RadioSettings settings;
  bool paced = true;
  bool paced_input = false;
  long fifo = 1;
  bool log_times = false;
  std::string eeprom_in;
  std::string eeprom_out;
  std::string flash_out;
  std::string log;
  long rfc2217_port = -1;   // -1: a pseudo-terminal
  bool loop_lines = false;  // the RFC 2217 port's CTS follows RTS, its DSR DTR
  std::string line_events;  // the socket of a line logger, if any
  long connections = 1;     // RFC 2217 connections to serve, one after the other
};

// Fills `options` from the command line. Returns -1 to go on, else the exit status (0 after
// --help or --version, 2 after a usage error, which it reports on standard error).
int parse_options(int argc, char* argv[], Options* options);

}  // namespace radiosim

#endif
