#pragma once

#include <curl/curl.h>

#include <string>

namespace velora::curldriver {

// The certificates a transfer of e trusts: those of caFile when it is set (a test's own
// authority), else the system's trusted roots — curl's default certificate file on Linux,
// the "ROOT" system store on Windows, where no such file exists.
void trustRoots(CURL* e, const std::string& caFile);

}  // namespace velora::curldriver
