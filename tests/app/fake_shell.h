#pragma once

// A Shell whose every answer a test sets; what is unset answers as a headless run does.

#include <functional>
#include <memory>

#include "app/app.h"
#include "app/shell.h"

namespace velora::testing {

struct FakeShell : app::Shell {
  std::function<void(const std::string&)> show;
  std::function<void()> quit;
  std::function<std::optional<std::filesystem::path>(const std::string&)> save;
  std::function<bool(const std::string&)> copy;
  std::function<void(const std::string&)> offered;
  std::shared_ptr<notify::Notifier> notes;

  bool showWindow(const std::string& page) override {
    if (!show) return false;
    show(page);
    return true;
  }
  void requestQuit() override {
    if (quit) quit();
  }
  bool canAskSavePath() override { return static_cast<bool>(save); }
  std::optional<std::filesystem::path> askSavePath(const std::string& name) override {
    return save ? save(name) : std::nullopt;
  }
  bool copyToClipboard(const std::string& text) override { return copy && copy(text); }
  void updateOffered(const std::string& v) override {
    if (offered) offered(v);
  }
  std::shared_ptr<notify::Notifier> notifier() override { return notes; }
};

// The FakeShell of a, put in place on first use.
inline FakeShell& fakeShell(app::App& a) {
  auto s = std::dynamic_pointer_cast<FakeShell>(a.shell());
  if (!s) {
    s = std::make_shared<FakeShell>();
    a.setShell(s);
  }
  return *s;
}

}  // namespace velora::testing
