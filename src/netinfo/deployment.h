#pragma once

#include <string_view>

#include "deployment_settings.h"  // the build's VELORA_TEST_SERVER_DOMAIN

namespace velora::netinfo {

// The domain suffix of the maker's test servers, leading dot included so that only whole
// labels match. It belongs to a deployment, not to the code: a build for another test
// network defines VELORA_TEST_SERVER_DOMAIN.
#ifdef VELORA_TEST_SERVER_DOMAIN
inline constexpr std::string_view kTestServerDomain = VELORA_TEST_SERVER_DOMAIN;
#else
inline constexpr std::string_view kTestServerDomain = ".velora-lab.test";
#endif

}  // namespace velora::netinfo
