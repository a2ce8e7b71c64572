#pragma once

// What a person can do about an event, in plain words, and where to look at it: the chart
// at its time, the troubleshooter, or the application it concerns. The event kinds are
// this system's own names and never reach the user; these texts stand in for them.

#include <string>

namespace velora::verdict {

struct EventAdvice {
  std::string Todo;  // one or two sentences; never empty
  // Where the card leads: "chart" (the Overview's charts at the event's time),
  // "troubleshoot" (the troubleshooter) or "app" (the application's card).
  std::string Link;
  std::string LinkText;  // the words of the link
  std::string AppID;     // for "app": the application's id
};

EventAdvice adviceFor(const std::string& kind);

// The event's detail as the user reads it: a summary's detail names the event it followed
// by its title, not by its kind.
std::string plainDetail(const std::string& kind, const std::string& detail);

// The title of the event of a kind, as it was raised; empty for kinds without a fixed one.
std::string titleOfKind(const std::string& kind);

}  // namespace velora::verdict
