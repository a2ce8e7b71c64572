#pragma once

// One fuzz target: a function of the input bytes that must neither crash nor trip a
// sanitizer, whatever the bytes are. Built with clang and libFuzzer (VELORA_FUZZ) it is
// the program's LLVMFuzzerTestOneInput; in the ordinary build every target registers
// itself by name, and the replay test runs the seed corpus and the saved crash inputs
// through it once.
//
//   VELORA_FUZZ_TARGET(http_head) { … data, size … }

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velora::fuzz {

using TargetFn = void (*)(const uint8_t* data, size_t size);

inline std::map<std::string, TargetFn>& targets() {
  static std::map<std::string, TargetFn> all;
  return all;
}

inline bool registerTarget(const char* name, TargetFn fn) {
  targets()[name] = fn;
  return true;
}

// A fuzz target's check of what must hold for every input; a failure is a finding.
inline void expect(bool ok) {
  if (!ok) __builtin_trap();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velora::fuzz

#ifdef VELORA_LIBFUZZER
#define VELORA_FUZZ_TARGET(name)                                            \
  static void fuzz_##name(const uint8_t* data, size_t size);                \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    fuzz_##name(data, size);                                                \
    return 0;                                                               \
  }                                                                         \
  static void fuzz_##name(const uint8_t* data, size_t size)
#else
#define VELORA_FUZZ_TARGET(name)                             \
  static void fuzz_##name(const uint8_t* data, size_t size); \
  [[maybe_unused]] static const bool registered_##name =     \
      ::velora::fuzz::registerTarget(#name, fuzz_##name);    \
  static void fuzz_##name(const uint8_t* data, size_t size)
#endif
