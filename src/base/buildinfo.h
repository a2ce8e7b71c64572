#pragma once

namespace velora {

inline constexpr const char* kVersion = "0.4.7";

// The operating system and processor of this build, in the words the user agent, the
// banner and the report use.
#if defined(_WIN32)
inline constexpr const char* kOS = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kOS = "darwin";
#else
inline constexpr const char* kOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kArch = "386";
#else
inline constexpr const char* kArch = "unknown";
#endif

}  // namespace velora
