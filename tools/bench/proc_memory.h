#pragma once

// A process's memory, counted the three ways every benchmark prints: resident (VmRSS, what
// top shows), Pss (each shared page divided among the processes that map it; it depends
// on what else runs) and private (Private_Dirty of smaps_rollup: pages no other process
// could share, as Windows' Task Manager counts a private working set).

#include <sys/types.h>

#include <fstream>
#include <string>

namespace velora::bench {

struct Memory {
  double rssMB = 0, anonMB = 0, fileMB = 0;
  double pssMB = 0, privateMB = 0;
  int threads = 0;
  bool found = false;  // the process was there to read
};

inline Memory readMemory(pid_t pid) {
  Memory m;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string line;
  auto kb = [&](size_t skip) { return std::stod(line.substr(skip)) / 1024.0; };
  std::ifstream status(proc + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rssMB = kb(6), m.found = true;
    if (line.rfind("RssAnon:", 0) == 0) m.anonMB = kb(8);
    if (line.rfind("RssFile:", 0) == 0) m.fileMB = kb(8);
    if (line.rfind("Threads:", 0) == 0) m.threads = std::stoi(line.substr(8));
  }
  std::ifstream rollup(proc + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) m.pssMB = kb(4);
    if (line.rfind("Private_Dirty:", 0) == 0) m.privateMB = kb(14);
  }
  return m;
}

}  // namespace velora::bench
