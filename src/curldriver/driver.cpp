/*
 * Runs one libcurl transfer at a time on the caller's thread, taking turns between driving the
 * multi handle and waiting on it until the transfer or its context ends.
 */
#include "curldriver/driver.h"

#include <mutex>

namespace velora::curldriver {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Slist append(Slist l, const std::string& s) {
  curl_slist* n = curl_slist_append(l.get(), s.c_str());
  if (!n) return l;
  (void)l.release();
  // n heads the whole list, old nodes included, so l had to let go first or they would be freed
  // twice.
  return Slist(n);
}

Outcome perform(CURLM* m, CURL* e, const Context& ctx) {
  if (ctx.done()) return {Ended::Cancelled};
  if (curl_multi_add_handle(m, e) != CURLM_OK) return {Ended::StartFailed};
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(m, e); }
  } remove{m, e};
  // Ends before remove and before m goes; ending it waits for a wake-up in progress.
  auto wake = ctx.onDone([m] { curl_multi_wakeup(m); });

  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) return {Ended::PerformFailed};
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
        return {Ended::Finished, msg->data.result};
    // Looked at after the messages, so a transfer that finished just as the context ended still
    // counts as Finished.
    if (ctx.done()) return {Ended::Cancelled};
    if (running == 0) return {Ended::Finished, CURLE_ABORTED_BY_CALLBACK};
    // A wake-up sent before this wait begins is not lost: it makes the next poll return at once.
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) return {Ended::PollFailed};
  }
}

}  // namespace velora::curldriver
