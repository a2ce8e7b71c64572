#pragma once

// The watched applications and traced destinations the user chose, the built-in
// presets, and the settings file both lists live in across restarts.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velora::app {

// A watched application.
struct MonitoredApp {
  std::string ID;
  std::string Name;
  std::string Preset;  // the preset it came from; empty for one the user typed
  std::string Host;    // for "http" the host or URL as entered; the bare host otherwise
  std::string Type;    // "http", "tcp" or "icmp"
  int Port = 0;        // "tcp" only

  // The kind its samples are stored under.
  std::string kind() const;
  // Host without scheme, path or IPv6 brackets; a ":port" stays.
  std::string bareHost() const;
  // bareHost and, for "http", the path the check asks for ("example.com/status"), so that
  // two checks of one host are told apart.
  std::string hostAndPath() const;
  // The name or address alone, without brackets or a ":port": what is looked up.
  std::string lookupHost() const;
  // The text after the host's colon ("8443" of "example.com:8443"); empty when none.
  std::string hostPort() const;
  // The address an "http" application is checked at.
  std::string url() const;
  // "TCP 993 · mail.example.com", "HTTPS · example.com/status" ("HTTP · …" for a plain
  // http:// address), "Ping · 10.0.0.1".
  std::string checkLabel() const;
  // What the troubleshooter is pointed at from the application's card.
  std::string troubleshootTarget() const;

  bool operator==(const MonitoredApp&) const = default;
};

// A destination traced hop by hop.
struct TracePath {
  std::string ID;
  std::string Host;
  std::string Proto;  // "icmp", "udp" or "tcp"
  int Port = 0;

  std::string kind() const;
  bool operator==(const TracePath&) const = default;
};

struct AppPreset {
  std::string Key, Name, Host, Type;
  std::string Subject;  // what the troubleshooter tests for it; empty for the service itself
};

// The built-in applications, in the order the page offers them; their hosts are the
// build's deployment settings.
const std::vector<AppPreset>& appPresets();

// The metrics endpoint Prometheus scrapes. Off while Listen is empty; the token stays
// when it is switched off, so a scrape configuration keeps working when it comes back.
struct MetricsSettings {
  std::string Listen;  // "127.0.0.1:9469"; empty: off
  std::string Token;   // the bearer token asked for beyond loopback; never the page's
  bool operator==(const MetricsSettings&) const = default;
};

struct Settings {
  std::vector<MonitoredApp> Apps;
  std::vector<TracePath> Paths;
  MetricsSettings Metrics;
  // The troubleshooter's "check from 4 regions" box, as the user last left it.
  bool TroubleshootRegions = true;
  bool operator==(const Settings&) const = default;
};

// The file's text: indented JSON, an empty list as null; "metrics" only once it was set;
// "troubleshootRegions" only when the box was unchecked.
std::string settingsText(const Settings& s);

// Reads a settings file's text in the current layout or one of the two older ones.
// migrated is true when an older layout was read (the file is then rewritten).
struct ParsedSettings {
  Settings s;
  bool migrated = false;
};
ParsedSettings parseSettings(std::string_view text);

// Limits and texts the page shows.
inline constexpr int kMaxApps = 30;
inline constexpr int kMaxPaths = 3;

// A new id: the time in nanoseconds modulo 0xffffff, in lower-case hex.
std::string newSettingsID(int64_t unixNanos);

}  // namespace velora::app
