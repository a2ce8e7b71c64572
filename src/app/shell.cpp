/*
 * Declines or ignores desktop requests by default, so callers take their fallback: when showWindow
 * returns false, ShowPage calls App::navigate.
 */
#include "app/shell.h"

namespace velora::app {

bool Shell::showWindow(const std::string&) {
  return false;
}

bool Shell::canAskSavePath() {
  return false;
}

std::optional<std::filesystem::path> Shell::askSavePath(const std::string&) {
  return std::nullopt;
}

bool Shell::copyToClipboard(const std::string&) {
  return false;
}

void Shell::updateOffered(const std::string&) {}

std::shared_ptr<notify::Notifier> Shell::notifier() {
  return nullptr;
}

// Has a body because HeadlessShell, which overrides only requestQuit, inherits it.
void Shell::end() {}

}  // namespace velora::app
