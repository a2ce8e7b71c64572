// The network report of a window and the page's export of it: saved where the desktop
// window's dialog says, or handed to the page as a one-time download when there is no
// window to ask in.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "app/api_server.h"
#include "app/app.h"
#include "base/file.h"
#include "base/log.h"
#include "base/memory.h"
#include "config/config.h"
#include "report/anonymize.h"
#include "report/export.h"
#include "report/report.h"

namespace velora::app {

namespace {

// A new folder in dir that only this user can read: vl-export- and six random characters.
Result<std::string> privateTempDir(const std::string& dir) {
#ifdef _WIN32
  // The user's temporary folder on Windows is the user's alone.
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = dir + "/vl-export-";
    for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof kChars - 1)];
    std::error_code ec;
    if (std::filesystem::create_directory(file::fsPath(name), ec)) return name;
    if (ec) return Error("create temporary folder: " + ec.message());
  }
  return Error("create temporary folder: no free name");
#else
  std::string tmpl = dir + "/vl-export-XXXXXX";
  if (!mkdtemp(tmpl.data()))
    return Error("create temporary folder: " + std::string(std::strerror(errno)));
  return tmpl;
#endif
}

}  // namespace
namespace {

using nlohmann::json;

report::SaveOptions saveOptions() {
  report::SaveOptions o;
  // The temporary copy the browser prints goes beside the database; the current folder
  // when there is no data folder.
  if (auto dir = config::Dir()) o.tempDir = *dir;
  return o;
}

json answer(const report::Saved& s) {
  json m = {{"pdf", s.pdf}};
  if (!s.fallback.empty()) m["fallback"] = s.fallback;
  return m;
}

}  // namespace

std::string App::buildReport(int minutes, bool hide) {
  report::Inputs in;
  in.st = st.get();
  in.now = stateOf(page).clock().now();
  in.hostName = report::hostName();
  // Copies, so that no settings lock is held while the store is read.
  for (const auto& a : apps()) in.apps.push_back({a.ID, a.Name, a.Type, a.checkLabel()});
  for (const auto& p : paths()) in.paths.push_back({p.ID, p.Host, p.Proto});
  in.viaVPN = viaVPNOf(page);
  in.family = ipFamilyOf(page);
  // The grade the page and the tray show at this moment, from the same status.
  in.grade = gradeNow();
  if (hide) in.hide = report::thisComputer();
  return report::buildReport(in, minutes);
}

Result<json> App::ExportReport(int minutes, bool hide) {
  // The document and what it was built from are megabytes, freed on the way out.
  GiveBackMemoryAtEnd giveBack;
  if (!st) return Error("the measurements are not open yet");
  minutes = report::clampReportMinutes(minutes);
  const std::string html = buildReport(minutes, hide);
  const std::string name = report::suggestedName(stateOf(page).clock().now());

  if (auto sh = shell(); sh->canAskSavePath()) {
    auto chosen = sh->askSavePath(name);
    if (!chosen || chosen->empty()) return json(nullptr);
    const auto saved = report::saveReport(html, chosen->string(), saveOptions());
    if (saved.err) return saved.err;
    logf("report: saved {}", saved.path);
    json m = answer(saved);
    m["saved"] = saved.path;
    return m;
  }

  // No window to ask in: the page's browser saves it. The document is made in a private
  // folder of the data folder and read back; the address that hands it over is good once.
  auto server = std::atomic_load(&api_);
  if (!server) return Error("the dashboard's server is not running");
  auto opts = saveOptions();
  auto made = privateTempDir(opts.tempDir.empty() ? config::TempDir() : opts.tempDir);
  if (!made) return made.error();
  const std::filesystem::path work = file::fsPath(*made);
  const auto saved = report::saveReport(html, (work / name).string(), opts);
  Result<std::string> body = saved.err ? Result<std::string>(saved.err) : file::read(saved.path);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!body) return body.error();
  const std::string fileName = std::filesystem::path(saved.path).filename().string();
  auto url = server->offerDownload(
      fileName, saved.pdf ? "application/pdf" : "text/html; charset=utf-8", std::move(*body));
  if (!url) return url.error();
  json m = answer(saved);
  m["download"] = *url;
  m["name"] = fileName;
  return m;
}

}  // namespace velora::app
