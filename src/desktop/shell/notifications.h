#pragma once

// Notifications through the desktop's freedesktop notification service (libnotify over
// the session bus), on the UI thread.

#include <functional>
#include <string>

namespace velora::desktop {

// notify_init and a look at the service; logs how it went.
void notifyInit();
// Shows one notification; a click on it calls onOpen (on the UI thread).
void showNotification(const std::string& title, const std::string& body,
                      std::function<void()> onOpen);

}  // namespace velora::desktop
