/* Progress within one large file, phase by phase, for a build that would
 * otherwise be silent for minutes on it (a suffix sort of 300 MB, say).
 *
 * A phase either counts bytes (matching the new file: the pieces done of
 * its size) or cannot (the suffix sort gives no sign until it returns);
 * such a phase gets an estimate of its length instead, and a tick now and
 * then, so that a display can show the time pass. A count never goes past
 * its total. Work reports in coarse steps (a piece of megabytes), so the
 * meter costs nothing next to the work; calls may come from several
 * threads. A null meter (no display) is allowed everywhere. */
#ifndef OLKENG_WORK_METER_H
#define OLKENG_WORK_METER_H

#include "encode_side.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace olk {

/* What a display gets: the phase's name, bytes done of its total (0 for
 * a phase that cannot count), and for such a phase an estimate of its
 * length in seconds (0: none). */
struct PhaseReport {
  const char* phase = "";
  uint64_t done = 0, total = 0;
  double estimate_seconds = 0;
};

class WorkMeter {
 public:
  explicit WorkMeter(std::function<void(const PhaseReport&)> report) : report_(std::move(report)) {}

  /* Begin(): a new phase of `total` bytes, or (total 0) one that cannot
   * count, lasting about `estimate_seconds`. */
  void Begin(const char* phase, uint64_t total, double estimate_seconds = 0);

  /* Add(): `bytes` more of the phase done. */
  void Add(uint64_t bytes);

  /* Tick(): reports the phase again as it stands (a phase that cannot
   * count, so that a display shows the time pass). */
  void Tick();

  /* Watch(): runs `work`, a phase that cannot count, on a thread of its
   * own, while this one works out `estimate` (may be empty: none) beside
   * it rather than before it, begins the phase with it and ticks twice a
   * second; inline where no thread can be started. What `work` throws is
   * thrown here. */
  void Watch(const char* phase, const std::function<double()>& estimate, const std::function<void()>& work);

 private:
  void Send();  /* with mutex_ held */

  std::function<void(const PhaseReport&)> report_;
  std::mutex mutex_;
  PhaseReport now_;
};

/* Shorthands for a meter that may be null. */
inline void MeterBegin(WorkMeter* m, const char* phase, uint64_t total, double estimate_seconds = 0) {
  if (m) m->Begin(phase, total, estimate_seconds);
}
inline void MeterAdd(WorkMeter* m, uint64_t bytes) {
  if (m) m->Add(bytes);
}
inline void MeterWatch(WorkMeter* m, const char* phase, const std::function<void()>& work) {
  if (m)
    m->Watch(phase, nullptr, work);
  else
    work();
}

}  // namespace olk

#endif
