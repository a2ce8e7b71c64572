#include "probe/trust.h"

namespace velora::probe {

bool loadSystemTrust(X509_STORE* store) {
  // Debian's ca-certificates, where OpenSSL looks by default.
  return X509_STORE_set_default_paths(store) == 1;
}

}  // namespace velora::probe
