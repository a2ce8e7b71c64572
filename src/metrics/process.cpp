/*
 * Writes this process's CPU time, resident memory and start time through a Writer, or nothing at
 * all when the figures cannot be had.
 */
#include "metrics/process.h"

namespace velora::metrics {

void writeProcess(Writer& w) {
  auto f = processFigures();
  if (!f) return;
  w.family("process_cpu_seconds_total", Type::kCounter,
           "Total user and system CPU time spent in seconds.");
  w.sample(f->cpuSeconds);
  w.family("process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes.");
  w.sample(f->residentBytes);
  // Zero means the start is unknown; writing it would claim 1970.
  if (f->startSeconds > 0) {
    w.family("process_start_time_seconds", Type::kGauge,
             "Start time of the process since unix epoch in seconds.");
    w.sample(f->startSeconds);
  }
}

}  // namespace velora::metrics
