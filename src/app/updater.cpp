/*
 * Keeps the program up to date: a background task asks the servers for a newer version, the page
 * shows the offer, and a second task, started on request, downloads and installs it.
 * startUpdateChecks first settles an install left by the previous run and loads the saved choices;
 * checkForUpdate then stores the offer, and InstallUpdate hands a copy of it to installTask. The
 * tasks and the page's calls meet in updater_, whose mutex is not held during the check, the
 * download or the install. Dismissed, notified and held-back versions go to update.json, so they
 * outlast a restart.
 */
#include "app/updater.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "app/app.h"
#include "base/buildinfo.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace velora::app {

using nlohmann::json;

// Each field is checked by itself, so one of the wrong type keeps its default and the others still
// load. Parsing is told not to throw; broken text gives a value that is not an object, and so the
// defaults.
UpdatePrefs loadUpdatePrefs(const std::string& path) {
  UpdatePrefs p;
  if (path.empty()) return p;
  auto body = file::read(path);
  if (!body) return p;
  auto j = json::parse(*body, nullptr, false);
  if (!j.is_object()) return p;
  if (j.contains("dismissed") && j["dismissed"].is_string()) p.dismissed = j["dismissed"];
  if (j.contains("notified") && j["notified"].is_string()) p.notified = j["notified"];
  if (j.contains("didNotStart") && j["didNotStart"].is_string())
    p.didNotStart = validUtf8(j["didNotStart"].get<std::string>(), 64);
  if (j.contains("rollbackSeen") && j["rollbackSeen"].is_boolean())
    p.rollbackSeen = j["rollbackSeen"];
  return p;
}

// An empty path is no error: without a data folder the choices last for this run only.
Error saveUpdatePrefs(const std::string& path, const UpdatePrefs& p) {
  if (path.empty()) return {};
  nlohmann::ordered_json j = {{"dismissed", p.dismissed}, {"notified", p.notified}};
  if (!p.didNotStart.empty()) {
    j["didNotStart"] = p.didNotStart;
    j["rollbackSeen"] = p.rollbackSeen;
  }
  if (auto err = file::writePrivate(path, dumpJSON(j, 2) + "\n"))
    return Error("write " + path + ": " + err.text());
  return {};
}

bool bannerShows(const update::Info& offer, const UpdatePrefs& p) {
  return offer.version != p.didNotStart && (offer.version != p.dismissed || offer.urgent);
}

// At random 0.5 the wait is 24 h after an answer and 60 min after none. The random part keeps many
// installed copies from asking at the same moment.
Duration nextUpdateCheck(bool answered, double random) {
  auto spread = [&](Duration base, Duration range) {
    return base + std::chrono::duration_cast<Duration>(range * random);
  };
  return answered ? spread(22h, 4h) : spread(50min, 20min);
}

void runUpdateChecks(const std::function<bool()>& check, const std::function<double()>& random,
                     const std::function<bool(Duration)>& sleep) {
  if (sleep(kFirstUpdateCheck)) return;
  for (;;) {
    bool answered = check();
    if (sleep(nextUpdateCheck(answered, random()))) return;
  }
}

std::string App::updatePrefsPath() {
  if (!updateSources.dataDir.empty()) return updateSources.dataDir + "/update.json";
  auto dir = config::Dir();
  return dir ? *dir + "/update.json" : "";
}

update::Layout App::updateLayout() {
  return updateSources.layout ? *updateSources.layout : update::systemLayout();
}

std::vector<std::string> App::updateHosts() {
  if (!updateSources.hosts.empty()) return updateSources.hosts;
  auto current = currentRegion();
  std::vector<std::string> hosts;
  if (!current.Host.empty()) hosts.push_back(current.Host);
  for (const auto& r : bandwidth::Regions())
    if (r.Slug != current.Slug) hosts.push_back(r.Host);
  return hosts;
}

void App::startUpdateChecks(const Context& c) {
  // This run is the first of a freshly installed version, or of the previous one after a
  // new version failed to start: either way the update is settled now.
  const auto settled = update::finishInstall(updateLayout(), updateSources.version);
  if (!settled.line.empty()) log::line(settled.line);
  {
    std::lock_guard lk(updater_.mu);
    updater_.ctx = c;
    updater_.prefs = loadUpdatePrefs(updatePrefsPath());
    auto& p = updater_.prefs;
    const std::string held = p.didNotStart;
    // A rollback reported now replaces whatever was held before. Otherwise, with 2.1 held back, a
    // start as 2.0 leaves it held and a start as 2.1 or 2.2 clears it.
    if (!settled.didNotStart.empty()) {
      // Said on the page until the user closes it; that version is not offered again.
      p.didNotStart = settled.didNotStart;
      p.rollbackSeen = false;
    } else if (!p.didNotStart.empty() &&
               update::Compare(updateSources.version, p.didNotStart) >= 0) {
      p.didNotStart.clear();  // this version, or a newer one, runs now
      p.rollbackSeen = false;
    }
    // When the same version fails to start again, didNotStart equals held, yet rollbackSeen was
    // reset; the second test gets that saved too.
    if (p.didNotStart != held || !settled.didNotStart.empty())
      if (auto err = saveUpdatePrefs(updatePrefsPath(), p)) logf("update: {}", err.text());
  }
  startTask("vl-updates", [this, c] {
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    runUpdateChecks([&] { return checkForUpdate(c); }, [&] { return unit(rng); },
                    [&](Duration d) { return c.sleepFor(d); });
  });
}

// Returns whether the servers answered, not whether there is an update: an answer without an offer
// is true and earns the long wait. A failed check leaves the earlier offer in place.
bool App::checkForUpdate(const Context& parent) {
  auto [checkCtx, cancel] = withTimeout(parent, kUpdateCheckLimit);
  auto got = update::Check(checkCtx, updateHosts(), updateSources.version, updateSources.trust);
  cancel();
  if (!got) {
    {
      std::lock_guard lk(updater_.mu);
      updater_.checkErr = kCheckFailed;
    }
    logf("update: check failed: {}", got.error().text());
    return false;
  }
  bool notify = false;
  std::optional<update::Info> offer = *got;
  std::string before;
  {
    std::lock_guard lk(updater_.mu);
    before = updater_.info ? updater_.info->version : "";
    updater_.checked = std::chrono::system_clock::now();
    updater_.checkErr.clear();
    updater_.info = offer;
    // notified is recorded and saved before the notification goes out, so the same offer stays
    // quiet at the next check and after a restart.
    if (offer && offer->version != updater_.prefs.notified &&
        offer->version != updater_.prefs.dismissed &&
        offer->version != updater_.prefs.didNotStart) {
      notify = true;
      updater_.prefs.notified = offer->version;
      if (auto err = saveUpdatePrefs(updatePrefsPath(), updater_.prefs))
        logf("update: {}", err.text());
    }
  }
  std::string now = offer ? offer->version : "";
  // Called with the mutex free, since a shell that asked pendingUpdate in turn would block on it.
  // An offer that has gone is told as an empty version.
  if (now != before) shell()->updateOffered(now);
  if (offer) {
    logf("update: {} available (urgent={})", offer->version, boolText(offer->urgent));
    std::shared_ptr<notify::Notifier> sink = shell()->notifier();
    if (!sink) sink = std::make_shared<notify::LogNotifier>();
    if (notify) {
      std::string title = offer->urgent ? "Please update Velora Monitor to " + offer->version
                                        : "Velora Monitor " + offer->version + " is available";
      sink->Notify("update", offer->urgent ? "warn" : "info", title,
                   offer->notes + " Open the app to install.");
    }
  }
  return true;
}

json App::UpdateStatus() {
  bool packaged = update::installedVersion(updateLayout()).empty();
  std::lock_guard lk(updater_.mu);
  json u = {{"current", updateSources.version},
            {"state", updater_.state},
            {"progress", updater_.progress},
            {"message", updater_.msg}};
  if (updater_.checked) u["checked"] = eventStamp(*updater_.checked);
  if (!updater_.checkErr.empty()) u["checkError"] = updater_.checkErr;
  const auto& prefs = updater_.prefs;
  if (!prefs.didNotStart.empty() && !prefs.rollbackSeen) u["didNotStart"] = prefs.didNotStart;
  if (const auto& i = updater_.info) {
    u["version"] = i->version;
    u["notes"] = i->notes;
    u["urgent"] = i->urgent;
    u["show"] = bannerShows(*i, prefs);
    // Installed from a package: the offer is news, but the package manager installs it.
    if (packaged) {
      u["packaged"] = true;
      // The package hint is used only while state is empty, so that the message of an error is not
      // overwritten.
      if (updater_.state.empty()) u["message"] = update::kPackaged;
    }
  }
  return u;
}

// Runs the check on the calling thread, bounded by kUpdateCheckLimit, and reads the outcome back
// through UpdateStatus, where a failure shows as checkError. The held-back version is cleared
// first, or checkForUpdate and bannerShows would pass it over.
json App::CheckForUpdates() {
  Context c;
  {
    std::lock_guard lk(updater_.mu);
    c = updater_.ctx;
    // The user asks: a version held back after it did not start is offered again.
    if (!updater_.prefs.didNotStart.empty()) {
      updater_.prefs.didNotStart.clear();
      updater_.prefs.rollbackSeen = false;
      if (auto err = saveUpdatePrefs(updatePrefsPath(), updater_.prefs))
        logf("update: {}", err.text());
    }
  }
  (void)checkForUpdate(c);
  return UpdateStatus();
}

// Each call closes one thing. With 2.2 offered, not urgent, and 2.1 held back, the first call
// stores 2.2 as dismissed and the second sets rollbackSeen.
void App::DismissUpdate() {
  std::lock_guard lk(updater_.mu);
  auto& p = updater_.prefs;
  const bool offered = updater_.info && bannerShows(*updater_.info, p);
  // The banner shows the offer when there is one to show, else the word about the version
  // that did not start: "Later" closes what it shows.
  if (offered) {
    p.dismissed = updater_.info->version;
  } else if (!p.didNotStart.empty() && !p.rollbackSeen) {
    p.rollbackSeen = true;
  } else {
    return;
  }
  if (auto err = saveUpdatePrefs(updatePrefsPath(), p)) logf("update: {}", err.text());
}

std::string App::pendingUpdate() {
  std::lock_guard lk(updater_.mu);
  return updater_.info ? updater_.info->version : "";
}

void App::InstallUpdate() {
  bool packaged = update::installedVersion(updateLayout()).empty();
  update::Info offer;
  {
    std::lock_guard lk(updater_.mu);
    // The state is tested and set to downloading under one lock, so a second click starts no
    // second install. After an error a new attempt is let through.
    if (!updater_.info || updater_.state == "downloading" || updater_.state == "installing") return;
    offer = *updater_.info;
    if (packaged) {
      // Nothing is fetched: this copy belongs to the package manager.
      updater_.state = "error";
      updater_.msg = update::kPackaged;
      return;
    }
    updater_.state = "downloading";
    updater_.progress = 0;
    updater_.msg.clear();
  }
  startTask("vl-update-inst", [this, offer] { installTask(offer); });
}

void App::installTask(update::Info offer) {
  auto fail = [&](const Error& err) {
    logf("update: install {} failed: {}", offer.version, err.text());
    std::lock_guard lk(updater_.mu);
    updater_.state = "error";
    updater_.msg = err.text();
  };
  Context parent;
  {
    std::lock_guard lk(updater_.mu);
    parent = updater_.ctx;
  }
  std::string dataDir = updateSources.dataDir;
  if (dataDir.empty()) {
    auto dir = config::Dir();
    if (!dir) return fail(dir.error());
    dataDir = *dir;
  }
  std::string folder = dataDir + "/updates/" + offer.version;
  // The downloaded archive is unpacked or refused, never kept.
  struct Cleanup {
    std::string folder;
    // Runs on each way out, success included, and so after Install has used the archive. The
    // error_code form keeps a failed removal from throwing out of a destructor.
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  } cleanup{folder};

  auto [fetchCtx, cancel] = withTimeout(parent, kUpdateInstallLimit);
  const auto& trust = updateSources.trust;
  auto path = update::Download(
      fetchCtx, offer.file.url, offer.file.sha256, offer.file.size, folder,
      [this](double f) {
        std::lock_guard lk(updater_.mu);
        updater_.progress = f;
      },
      trust);
  if (!path) {
    cancel();
    return fail(path.error());
  }
  // The archive's own signature lies beside it.
  std::string sigURL = offer.file.url.substr(0, offer.file.url.find('?')) + ".sig";
  // sigURL leaves out the query: app.zip?t=1 gives app.zip.sig, and an address without a question
  // mark is taken whole because find returns npos. The fetch shares the download's deadline.
  auto sig = update::getSmall(fetchCtx, sigURL, update::kSignatureLimit, trust);
  cancel();
  if (!sig) {
    if (sig.error().is(update::kNoUpdate))
      return fail(
          Error("program archive signature check failed (no signature published) — not "
                "installing"));
    return fail(Error::wrap("program archive signature: ", sig.error()));
  }
  {
    std::lock_guard lk(updater_.mu);
    updater_.state = "installing";
    updater_.msg = kInstallingHint;
  }
  logf("update: launching installer for {} ({})", offer.version, *path);
  // Quitting waits for this to succeed; after a failure the app keeps running, with the reason in
  // msg.
  if (auto err = update::Install(updateLayout(), *path, *sig, offer.version, trust.codeKey,
                                 updateSources.install))
    return fail(err);
  log::line("update: " + offer.version + " installed and started — handing over");
  shell()->requestQuit();
}

}  // namespace velora::app
