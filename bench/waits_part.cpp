// radprog's CPU while it waits: for a byte from a silent radio, and through failed
// wake-up attempts.
#include <string>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"

namespace bench {

// 3. A silent radio in the byte wait: the first download stops after 100 bytes; radprog
// waits for the next byte until a key is pressed.
void measure_byte_wait(const Settings& settings, const std::string& hex) {
  const std::string part = "byte-wait";
  Session session;
  start_session(settings, part, {"--unpaced", "--ga-stop", "100"}, {hex}, &session);
  if (!session.started) return;
  Radprog& run = session.radprog;
  Window window;
  Nanos at = 0;
  const std::size_t pos = run.wait_for("Saving current personality   ", 0, 20, &at);
  if (pos != std::string::npos) {
    run.pause(0.5);  // the 100 bytes are long in
    window.begin(run, monotonic_now());
    run.pause(settings.byte_wait_seconds);
    window.end(run, monotonic_now());
    run.press_key();
  }
  if (!end_session(part, 120, true, &session)) return;
  add_cpu_row("CPU, byte wait on a silent radio (key ends it)", window, part);
}

// 3. The wake-up attempts on a loader that never answers, for a while, then a key.
void measure_wake_up(const Settings& settings, const std::string& hex) {
  const std::string part = "wake-up";
  Session session;
  start_session(settings, part, {"--unpaced", "--loader-silent"}, {hex}, &session);
  if (!session.started) return;
  Radprog& run = session.radprog;
  Window window;
  Nanos at = 0;
  std::size_t pos = run.wait_for("Radio not responding.", 0, 30, &at);
  if (pos != std::string::npos) {
    window.begin(run, at);
    run.pause(settings.wake_seconds);
    window.end(run, monotonic_now());
    run.press_key();
  }
  if (!end_session(part, 60, false, &session)) return;
  int attempts = 0;
  for (std::size_t at_text = 0;
       (at_text = run.output().find("Radio not responding.", at_text)) != std::string::npos;
       ++at_text) {
    ++attempts;
  }
  if (run.output().find("Abandoning trying to find radio") == std::string::npos) {
    notes.push_back(part + ": the key did not end the wake-up attempts");
  }
  add_cpu_row(format("CPU, wake-up attempts (%d failed, key ends them)", attempts), window, part);
}

}  // namespace bench
