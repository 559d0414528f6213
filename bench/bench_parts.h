// The benchmark's parts: each measures one thing, adds its rows to the table (and its notes
// when a run fails) and never fails on a figure. radprog_bench.cpp runs the parts asked for.
#ifndef RADPROG_BENCH_BENCH_PARTS_H
#define RADPROG_BENCH_BENCH_PARTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace bench {

// 2. and 3. The unpaced runs: the record turnaround against the floors, and the CPU of the
// whole run and of the waits in it; each figure the median of the trials.
void measure_programming(const Settings& settings, const std::string& hex,
                         const std::vector<std::uint8_t>& image);

// The line trace's cost: unpaced runs without and with RADPROG_TRACE, one after the other
// in each trial, so that both see the same machine. The record turnaround and radprog's CPU
// a record in the programming phase, and the whole run's CPU, each a median over trials.
void measure_trace(const Settings& settings, const std::string& hex,
                   const std::vector<std::uint8_t>& image);

// 3. A silent radio in the byte wait: the first download stops after 100 bytes; radprog
// waits for the next byte until a key is pressed.
void measure_byte_wait(const Settings& settings, const std::string& hex);

// 3. The wake-up attempts on a loader that never answers, for a while, then a key.
void measure_wake_up(const Settings& settings, const std::string& hex);

// 4. Whole runs with the line paced both ways at `rate` (radiosim's replies in bursts of
// `fifo` bytes), each against its bound to the tick (its wire time, the program's waits on
// the tick grid and the radio's own work); after each a minimal host on the same line, for what the line, radiosim
// and this machine cost any program. Trial by trial, so both meet the same load.
void measure_paced(const Settings& settings, const std::string& hex,
                   const std::vector<std::uint8_t>& image, int rate, int fifo);

// 6. Many radios at once: N radprogs, each against a radiosim of its own paced at 115200
// bit/s, started together; each run's wall time over the solo run of the same round, and
// the CPU a run. The rounds interleave the counts, so that all of them meet the same load.
// A cost that grows with the runs beside it (a lock, a shared wake-up) shows here.
void measure_many(const Settings& settings, const std::string& hex,
                  const std::vector<std::uint8_t>& image);

// radprog-station: 16 slots at once against one, each paced at 115200 bit/s; the slowest
// slot's time to its result over the solo slot's, and the station's own CPU (not its runs').
void measure_station(const Settings& settings, const std::string& hex);

// Unpaced runs over radiosim's RFC 2217 server, each followed by the TCP floor, so that
// both meet the same load; the ratio of the mean record turnaround to the floor's mean.
void measure_rfc2217(const Settings& settings, const std::string& hex,
                     const std::vector<std::uint8_t>& image);

// A whole run with radiosim's RFC 2217 server paced both ways at `rate`, against its bound
// to the tick (its wire time, the program's waits on the tick grid, the radio's own work).
void measure_paced_rfc2217(const Settings& settings, const std::string& hex,
                           const std::vector<std::uint8_t>& image, int rate);

// Unpaced runs through ser2net in front of radiosim's pseudo-terminal, with chardelay off
// (docs/rfc2217.md) and with ser2net's default, each run followed by the bare TCP
// ping-pong and a minimal host through ser2net; the record turnaround over each.
void measure_ser2net(const Settings& settings, const std::string& hex,
                     const std::vector<std::uint8_t>& image);

// Unpaced runs through ser2net in front of radiosim's pseudo-terminal, with a TLS accepter
// that asks for a client certificate and with a plain one, one of each a trial; the TLS
// run's record turnaround over the plain run's.
void measure_tls(const Settings& settings, const std::string& hex,
                 const std::vector<std::uint8_t>& image);

// Unpaced runs with radprog's standard output on a pipe and in a file, one after the other
// in each trial (the order turned each trial), each run followed by the minimal host on
// radiosim; the record turnaround of each over its host's, and the pipe's over the file's.
void measure_console(const Settings& settings, const std::string& hex,
                     const std::vector<std::uint8_t>& image);

}  // namespace bench

#endif
