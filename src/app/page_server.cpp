// Starts and stops the loopback server that serves the dashboard to a browser.
#include <cstdio>

#include "app/api_server.h"
#include "app/app.h"
#include "app/instance.h"
#include "base/log.h"

namespace velora::app {

void App::startPageServer(const std::string& dataDir) {
  auto server = std::make_shared<ApiServer>(routeTable(*this), builtInAssets());
  if (auto err = server->start()) {
    // Measuring goes on without a page; the log says why there is none.
    logf("api: the dashboard is not served: {}", err.text());
    return;
  }
  if (auto err = writeUIFile(dataDir, server->url(), server->port(), server->token()))
    logf("api: {}", err.text());
  // The address carries the token: it goes to the terminal and ui.json, never the log.
  std::printf("dashboard: %s\n", server->url().c_str());
  std::fflush(stdout);
  logf("api: serving the dashboard on 127.0.0.1:{} (address in ui.json)", server->port());
  // A later launch of this data folder finds the address in the lock file and prints it.
  publishDashboard(server->url());
  uiDir_ = dataDir;
  std::atomic_store(&api_, std::move(server));
}

void App::stopPageServer() {
  auto server = std::atomic_exchange(&api_, std::shared_ptr<ApiServer>());
  if (!server) return;
  server->stop();
  removeUIFile(uiDir_);
}

std::pair<std::string, std::string> App::dashboard() {
  auto server = std::atomic_load(&api_);
  if (!server) return {};
  return {"http://127.0.0.1:" + std::to_string(server->port()), server->token()};
}

void App::navigate(const std::string& pageName) {
  sendEvent("navigate", pageName);
}

void App::sendEvent(const std::string& name, const nlohmann::json& arg) {
  if (auto server = std::atomic_load(&api_)) server->emit(name, arg);
}

}  // namespace velora::app
