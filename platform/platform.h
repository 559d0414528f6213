// The platform under radprog: the program's code reaches the outside world only through
// the free functions of the headers below, one concern each, every one opening with its
// contract. Behind them sits one installed Platform (POSIX for the product, simulated in
// virtual time for the tests), which gives each concern's methods.
//
//   ports.h     the serial ports COM1-COM4: open, close, RTS, DTR, bytes, breaks, input lines
//   keyboard.h  keystrokes, and the abort request with its rule for every wait
//   clock.h     the clock tick, the waits, the wall clock
//   console.h   standard output's texts and standard error's note lines
//   store.h     files on disk (the personality copies, the run log), the machine's name
//   trace.h     what the line trace hides and its header
//   exit.h      the one exit of the program
//   port_list.h the machine's serial ports as the system shows them, for radprog-check's list
//   settings.h  the settings, from the environment and the configuration files
#ifndef RADPROG_PLATFORM_PLATFORM_H
#define RADPROG_PLATFORM_PLATFORM_H

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/keyboard.h"
#include "platform/port_list.h"
#include "platform/settings.h"
#include "platform/ports.h"
#include "platform/store.h"
#include "platform/trace.h"

// The interface each platform implements: every concern's methods together.
class Platform : public PlatformPorts,
                 public PlatformKeyboard,
                 public PlatformClock,
                 public PlatformConsole,
                 public PlatformStore,
                 public PlatformTrace,
                 public PlatformExit,
                 public PlatformPortList,
                 public PlatformSettings {
 protected:
  ~Platform() = default;
};

// Makes `platform` the one the free functions act on. Called once by main (or by a test
// before each scenario).
void platform_install(Platform* platform);

#endif
