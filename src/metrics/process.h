#pragma once

// The standard process metrics every Prometheus client exposes, so the usual dashboards
// and alerts about exporters work on ours too: processor time, resident memory and the
// start time of this process.

#include <optional>

#include "metrics/text.h"

namespace velora::metrics {

struct ProcessFigures {
  double cpuSeconds = 0;     // user and system time since the start
  double residentBytes = 0;  // memory in RAM now
  double startSeconds = 0;   // since the Unix epoch
};

// This process's figures; nothing when the system would not tell.
std::optional<ProcessFigures> processFigures();

// process_cpu_seconds_total, process_resident_memory_bytes, process_start_time_seconds.
void writeProcess(Writer& w);

}  // namespace velora::metrics
