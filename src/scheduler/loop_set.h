#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/thread.h"
#include "scheduler/runner.h"

namespace velora::scheduler {

// The measuring loops on a few threads instead of one each: one thread keeps every loop's
// grid and sleeps in the clock until the next tick falls due, and a fixed set of workers
// runs the ticks. Each loop keeps runLoop's contract (its grid from the origin, the first
// call one grid point after it is added, no overlap with itself, one buffered tick after
// an overrun and the rest dropped, the wall time of the tick's grid point). The ticks are
// short (they hand probes to the probe loop and return); one that blocks for seconds (a
// DNS lookup that times out) takes one worker, and the others go on with the rest.
class LoopSet {
 public:
  // workers: how many ticks may run at once; name: the threads' name as the system shows
  // it ("vl-loops" gives "vl-loops" for the timer and "vl-loops-1"… for the workers).
  LoopSet(const Context& ctx, const Clock& clock, int workers, std::string name);
  LoopSet(const LoopSet&) = delete;
  LoopSet& operator=(const LoopSet&) = delete;
  // Stops the loops: ticks running finish, none starts after.
  ~LoopSet();

  // Adds a loop; name is what its faults are logged under. With an origin its grid is
  // origin + k × period. Ignored once the loops have stopped.
  void add(std::string name, Duration period, LoopFn fn,
           std::optional<SteadyTime> origin = std::nullopt);

  // Ends every loop and waits for the ticks running; called by the destructor.
  void stop();

  // How many loops have been added.
  size_t size();

 private:
  struct Loop {
    Loop(std::string n, Duration p, LoopFn f, SteadyTime s)
        : name(std::move(n)),
          step(std::chrono::duration_cast<SteadyTime::duration>(p)),
          fn(std::move(f)),
          start(s),
          faults(name) {}
    std::string name;
    SteadyTime::duration step;
    LoopFn fn;
    SteadyTime start;
    FaultStreak faults;
    SteadyTime next{};     // the next grid point to run, while the loop waits
    bool running = false;  // a tick of it is queued or running
    // The first grid point strictly after t.
    SteadyTime gridAfter(SteadyTime t) const { return start + ((t - start) / step + 1) * step; }
  };
  struct Job {
    Loop* loop;
    SteadyTime tick;
    SteadyTime takenAt;
  };

  void timer();
  void worker();
  void wakeTimerLocked();

  const Clock& clock_;
  const std::string name_;
  std::pair<Context, CancelFunc> run_;  // ends with the caller's context or stop()
  std::mutex mu_;
  std::condition_variable workCv_;
  std::list<Loop> loops_;  // stable addresses: jobs point into it
  std::deque<Job> jobs_;
  bool stopped_ = false;
  CancelFunc wakeTimer_;  // ends the timer's current sleep: a loop was added or freed
  std::vector<std::thread> threads_;
};

}  // namespace velora::scheduler
