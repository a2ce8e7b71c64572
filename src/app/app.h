#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "store/store.h"

namespace velora::app {

// The one object the page's operations hang on. Created empty at process entry; startup
// fills it, shutdown empties it.
class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Runs the start-up sequence; returns once the long-running work is started.
  void startup(const Context& ctx);
  // Stops everything startup started, in order.
  void shutdown();

  // The window shell's context, kept from startup.
  Context ctx;
  // The measurement store, open between startup and shutdown.
  std::shared_ptr<store::Store> st;
  // Cancels the scheduler and every task started with it.
  CancelFunc schedCtx;
  // Ends the tray icon's loop, once there is one.
  std::function<void()> trayEnd;

 private:
  // Tasks started by startup that must be joined before the process ends.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  void startTask(std::function<void()> fn);
};

// The process-wide App (the notification callbacks reach it through here).
App& theApp();

}  // namespace velora::app
