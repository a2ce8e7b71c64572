#pragma once

// The desktop shell as the agent sees it: a program of its own (velora-monitor-shell)
// that the agent starts when a display is present. The shell puts up the tray icon and the
// notifications and starts the window's process while a window is shown; it talks to the
// agent only through the loopback API and its event stream, as the page does. The agent
// asks it for things with "shell" events ({"do": "show" | "notify" | "copy" | "save", …}); the
// questions among them carry an "id" that the shell answers with ShellAnswer. The shell's standard
// input is a pipe from the agent: it reads its start-up line there, and the pipe's end tells it the
// agent has gone, however it went.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/shell.h"

namespace velora::app {

class App;

// What the shell's process tells the agent through the API (the Shell… operations).
class ShellChannel {
 public:
  virtual ~ShellChannel() = default;
  // The shell listens to the event stream now: a request that waited for it is sent.
  virtual void hello() = 0;
  // The shell's answer to the question with that id.
  virtual void answer(int64_t id, const nlohmann::json& value) = 0;
};

// The shell program installed beside this one ("velora-monitor-shell" in the folder of
// the running executable).
std::string shellProgramPath();

// A Shell backed by the shell's process. start() (after App::startup, once the page is
// served) starts the process; a show asked for while none runs starts one.
class ProcessShell final : public Shell,
                           public ShellChannel,
                           public std::enable_shared_from_this<ProcessShell> {
 public:
  ProcessShell(App& a, std::string program, std::function<void()> quit);
  ~ProcessShell() override;

  // Starts the shell's process unless one runs; with page, its window shows that page at
  // once ("" for the page it shows first). False when it could not start.
  bool start(std::optional<std::string> page);
  // The shell's process id, or 0 when none runs.
  long pid() const;

  bool showWindow(const std::string& page) override;
  void requestQuit() override;
  bool canAskSavePath() override;
  std::optional<std::filesystem::path> askSavePath(const std::string& suggestedName) override;
  bool copyToClipboard(const std::string& text) override;
  void updateOffered(const std::string& version) override;
  std::shared_ptr<notify::Notifier> notifier() override;
  void end() override;

  void hello() override;
  void answer(int64_t id, const nlohmann::json& value) override;

  struct State;

 private:
  App& app_;
  std::string program_;
  std::function<void()> quit_;
  std::shared_ptr<State> s_;
  // Sends a question and waits for its answer; nullopt when no shell listens, it went
  // away, or the time is up.
  std::optional<nlohmann::json> ask(nlohmann::json question, std::chrono::milliseconds wait);
};

// Shows an error box through the shell program (its --error mode) and waits until it is
// closed; the agent has no desktop library to draw one.
void shellErrorDialog(const std::string& program, const std::string& caption,
                      const std::string& text);

}  // namespace velora::app
