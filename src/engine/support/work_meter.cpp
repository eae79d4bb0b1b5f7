#include "work_meter.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>

namespace olk {

void WorkMeter::Begin(const char* phase, uint64_t total, double estimate_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_.phase = phase;
  now_.done = 0;
  now_.total = total;
  now_.estimate_seconds = estimate_seconds;
  Send();
}

void WorkMeter::Add(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  /* A piece counted twice (a retried one) must not show more than all. */
  now_.done = std::min(now_.total, now_.done + bytes);
  Send();
}

void WorkMeter::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  Send();
}

void WorkMeter::Watch(const char* phase, const std::function<double()>& estimate,
                      const std::function<void()>& work) {
  std::future<void> done;
  try {
    done = std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    Begin(phase, 0);
    return work();
  }
  /* Told once the estimate is known, so that a log's line has it. */
  Begin(phase, 0, estimate ? estimate() : 0);
  while (done.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) Tick();
  done.get();
}

void WorkMeter::Send() {
  if (report_) report_(now_);
}

}  // namespace olk
