// The bound of a paced run to the tick: radprog's run replayed in virtual time.
#include "bench/tick_bound.h"

#include "build_config.h"
#include "sim/program_runner.h"
#include "sim/radio_model.h"

namespace bench {

TickBound tick_grid_bound(const std::string& hex_path, int rate) {
  TickBound bound;
  sim::RadioSettings settings;  // radiosim's defaults
  settings.access_code = RADPROG_BUILD_ACCESS_CODE;
  sim::RadioModel radio(settings);
  sim::SimPlatform platform(radio);
  const sim::RunResult result = sim::run_program(platform, {hex_path, "/" + std::to_string(rate)});
  if (result.exit_code != 0 || result.timed_out) {
    bound.problem = "the replay ended with exit code " + std::to_string(result.exit_code);
    return bound;
  }
  bound.bytes_to_radio = static_cast<long long>(platform.sent().size());
  bound.bytes_from_radio = static_cast<long long>(platform.received().size());
  // The simulated line rounds a byte's time up to its time unit (1/1193182 s): that excess
  // is taken off again, so that each byte counts ten bit times exactly.
  const double units = static_cast<double>(sim::kUnitsPerSecond);
  const double excess = static_cast<double>(sim::byte_time(rate)) / units - 10.0 / rate;
  bound.seconds = static_cast<double>(platform.now()) / units -
                  excess * static_cast<double>(bound.bytes_to_radio + bound.bytes_from_radio);
  bound.radio_work = static_cast<double>(settings.zero_time + settings.erase_time) / units;
  bound.ok = true;
  return bound;
}

}  // namespace bench
