// UDP and TCP trace rounds need what the path answers to a datagram or a SYN with a small
// TTL. Windows hands an ordinary socket none of it (no error queue; the reports reach raw
// sockets alone, which need an administrator), so on Windows these rounds are not
// offered and the caller stores nothing for them.
#include "probe/trace.h"

namespace velora::probe {

Round TraceRoundSystem(const Context&, const IPAddr&, std::string_view protocol, int, int,
                       Duration) {
  return Round{
      {}, Error(fmt::format("probe: {} tracing not supported on this platform yet", protocol))};
}

}  // namespace velora::probe
