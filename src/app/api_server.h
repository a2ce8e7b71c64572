#pragma once

// The loopback API that serves the dashboard page: the page files built into the
// program, one JSON call per page-facing operation of App, and the agent's events as a
// server-sent stream. docs/local-api.md is its contract.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/api_routes.h"
#include "app/http_server.h"
#include "base/error.h"

namespace velora::app {

class App;

// The page's operations of app, in the order docs/local-api.md lists them, then the
// operations of the desktop shell's process and of a second launch (shellRoutes).
std::vector<Route> routeTable(App& app);
// The operations the page never calls: those of the desktop shell's process (ShellHello,
// ShellAnswer, TrayState, ShowPage, OpenFromNotification, Quit) and SecondLaunch, by which
// another launch of the program hands itself over to this one (shell_routes.cpp).
std::vector<Route> shellRoutes(App& app);

// A built-in page file.
struct Asset {
  std::string_view path;  // "/app.js"
  std::string_view contentType;
  std::string_view body;
};
// The page files built into the program.
const std::vector<Asset>& builtInAssets();

// 64 hexadecimal characters from the cryptographic random source.
Result<std::string> newToken();
// The Authorization header carries exactly "Bearer <token>" (constant-time compare).
bool tokenMatches(std::string_view authorization, std::string_view token);

class ApiServer {
 public:
  ApiServer(std::vector<Route> routes, std::vector<Asset> assets, http::Limits limits = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Makes the token and starts serving on 127.0.0.1 (port 0: any free one).
  Error start(int port = 0);
  // Ends the event streams and stops the server; nothing is served afterwards.
  void stop();

  int port() const { return server_.port(); }
  const std::string& token() const { return token_; }
  // The page's address with the token in its fragment.
  std::string url() const;

  // Sends one event with one argument to every page listening.
  void emit(const std::string& event, const nlohmann::json& arg);

  // Hands a document over once: the first GET of the returned path (kDownloadPrefix and a
  // fresh random token) within kDownloadLife answers it as an attachment named fileName,
  // and the path is gone after that. At most kDownloadsKept wait at a time; the oldest
  // goes first.
  Result<std::string> offerDownload(std::string fileName, std::string contentType,
                                    std::string body);

  // One request, as the server hands it over (exposed for tests of the rules).
  http::Response handle(const http::Request& req);

 private:
  bool hostAllowed(const http::Request& req) const;
  bool originAllowed(const http::Request& req) const;
  http::Response callRoute(const std::string& name, const http::Request& req);
  http::Response eventStream();
  http::Response takeDownload(std::string_view token);

  std::vector<Route> routes_;
  std::vector<Asset> assets_;
  http::Server server_;
  std::string token_;

  // The event streams' queue: each stream keeps the sequence number it has sent up to.
  std::mutex evMu_;
  std::condition_variable evCv_;
  std::deque<std::pair<uint64_t, std::string>> events_;
  uint64_t nextEvent_ = 1;
  bool closed_ = false;

  // Documents waiting for their one download.
  struct Download {
    std::string token, name, type, body;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex dlMu_;
  std::deque<Download> downloads_;
};

inline constexpr const char* kDownloadPrefix = "/download/";
inline constexpr auto kDownloadLife = std::chrono::minutes(5);
inline constexpr size_t kDownloadsKept = 4;

// ui.json in the data folder: {"url","port","token"}, readable by this user only.
Error writeUIFile(const std::string& dir, const std::string& url, int port,
                  const std::string& token);
void removeUIFile(const std::string& dir);

}  // namespace velora::app
