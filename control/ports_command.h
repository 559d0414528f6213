// radprog-check ports: every serial port of the machine, one line each, and what stands in
// the way of using one (the user's groups, a process that holds it, ModemManager, brltty),
// each named with the way out. It opens no port.
#ifndef RADPROG_CONTROL_PORTS_COMMAND_H
#define RADPROG_CONTROL_PORTS_COMMAND_H

// The part's entry: the words after `ports`. Never returns: it ends with CHECK_PASSED when
// nothing stands in the way, CHECK_FAILED when something does (each named with its way
// out), CHECK_NOT_RUN for a usage error or a system that shows no ports.
[[noreturn]] void ports_check(int argc, char* argv[]);

#endif
