# The test network a build measures against: host names of the regional test servers,
# the domain suffix that marks them, and the host the DNS loop resolves. They belong to a
# deployment, not to the code; a build for another network sets them with -D.
set(VELORA_REGION_HOST_SJC "agent-sjc.velora-lab.test" CACHE STRING "Test host of region sjc (US West), host[:port]")
set(VELORA_REGION_HOST_IAD "agent-iad.velora-lab.test" CACHE STRING "Test host of region iad (US East), host[:port]")
set(VELORA_REGION_HOST_HYD "agent-hyd.velora-lab.test" CACHE STRING "Test host of region hyd (India), host[:port]")
set(VELORA_REGION_HOST_EU "agent-eu.velora-lab.test" CACHE STRING "Test host of region eu (Europe), host[:port]")
set(VELORA_TEST_SERVER_DOMAIN ".velora-lab.test" CACHE STRING "Domain suffix of the test servers, leading dot included")
set(VELORA_DNS_PROBE_HOST "www.google.com" CACHE STRING "Host name the DNS loop resolves")
# The public web addresses of the applications offered as one-click presets.
set(VELORA_PRESET_HOST_ZOOM "zoom.us" CACHE STRING "Web host of the Zoom preset")
set(VELORA_PRESET_HOST_TEAMS "teams.microsoft.com" CACHE STRING "Web host of the Microsoft Teams preset")
set(VELORA_PRESET_HOST_M365 "www.office.com" CACHE STRING "Web host of the Microsoft 365 / SharePoint preset")
set(VELORA_PRESET_HOST_OUTLOOK "outlook.office.com" CACHE STRING "Web host of the Microsoft Outlook preset")
set(VELORA_PRESET_HOST_SALESFORCE "login.salesforce.com" CACHE STRING "Web host of the Salesforce preset")
set(VELORA_PRESET_HOST_MEET "meet.google.com" CACHE STRING "Web host of the Google Meet preset")
set(VELORA_PRESET_HOST_SLACK "slack.com" CACHE STRING "Web host of the Slack preset")
set(VELORA_PRESET_HOST_GITHUB "github.com" CACHE STRING "Web host of the GitHub preset")
set(velora_preset_vars VELORA_PRESET_HOST_ZOOM VELORA_PRESET_HOST_TEAMS VELORA_PRESET_HOST_M365
    VELORA_PRESET_HOST_OUTLOOK VELORA_PRESET_HOST_SALESFORCE VELORA_PRESET_HOST_MEET
    VELORA_PRESET_HOST_SLACK VELORA_PRESET_HOST_GITHUB)

# The publisher's two Ed25519 public keys, each the Base64 text of its 32 bytes (44
# characters): the one whose signature every update manifest (latest.json) must carry, and
# the code-signing key whose signature every downloaded program archive must carry. Empty
# means the build accepts no update at all. docs/updates.md says how to make them.
set(VELORA_UPDATE_KEY "" CACHE STRING "Base64 Ed25519 public key that signs update manifests")
set(VELORA_CODESIGN_KEY "" CACHE STRING "Base64 Ed25519 public key that signs program archives")
foreach(v VELORA_UPDATE_KEY VELORA_CODESIGN_KEY)
  if(NOT "${${v}}" STREQUAL "" AND NOT "${${v}}" MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "${v}=\"${${v}}\": the Base64 text of a 32-byte Ed25519 public key")
  endif()
endforeach()

foreach(v VELORA_REGION_HOST_SJC VELORA_REGION_HOST_IAD VELORA_REGION_HOST_HYD VELORA_REGION_HOST_EU
          VELORA_TEST_SERVER_DOMAIN VELORA_DNS_PROBE_HOST ${velora_preset_vars})
  # They end up in C++ string literals and host names: nothing that could break either.
  if(NOT "${${v}}" MATCHES "^[]A-Za-z0-9.:_[-]+$")
    message(FATAL_ERROR "${v}=\"${${v}}\": only letters, digits, '.', '-', '_', ':' and brackets")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/deployment_settings.h @ONLY)
add_library(velora_deployment INTERFACE)
add_library(velora::deployment ALIAS velora_deployment)
target_include_directories(velora_deployment INTERFACE ${PROJECT_BINARY_DIR}/generated)
