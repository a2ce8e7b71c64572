#pragma once

// The one way this program drives libcurl: owned handles, and one transfer run through a
// multi handle until it ends or its context does. The context's end wakes curl's wait at
// once, so a cancelled transfer stops without waiting for curl's next timer.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/context.h"

namespace velora::curldriver {

// curl_global_init, once per process, before the first handle.
void globalInit();

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// l with s appended; l unchanged when curl has no memory for it.
Slist append(Slist l, const std::string& s);

// How a transfer run by perform ended.
enum class Ended {
  Finished,       // curl finished the transfer; result says how
  Cancelled,      // the context ended first
  StartFailed,    // the easy handle could not join the multi handle
  PerformFailed,  // the multi handle failed
  PollFailed,     // waiting on the multi handle failed
};
struct Outcome {
  Ended ended = Ended::Finished;
  CURLcode result = CURLE_OK;  // Finished only
};

// Runs the transfer of e through m until curl finishes it or ctx ends. e leaves m again
// whatever happens (m keeps the connection for the next transfer).
Outcome perform(CURLM* m, CURL* e, const Context& ctx);

}  // namespace velora::curldriver
