#pragma once

// The certificate authorities every TLS client of this program trusts, held once. A store
// is built the first time it is needed and shared by every connection after it: the HTTP
// checks, the speed test's streams, the updater, the troubleshooter's requests and its
// own handshake. Without it each connection would parse the whole trusted bundle again
// (about 0.8 MB and tens of milliseconds apiece, counted in the TLS phase of a check).
//
// The store follows its file: before a connection uses it, the file's identity (device,
// inode, size, modification time) is compared with the one it was built from, and a
// changed file is read again, so an authority the system adds while the agent runs is
// trusted from the next connection on. A file that cannot be read keeps the store it had.

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace velora::curldriver {

// Every client trusts the authorities in path instead of the system's (a test's own
// authority, velora-probe --ca); empty returns to the system's. The store for path is
// read afresh on its next use.
void setCAFile(const std::string& path);

// The file setCAFile named; empty for the system's set.
std::string caFile();

// The shared store for caFile, or for the process's setting when caFile is empty; null
// when no certificate could be loaded (a connection that uses it then fails verification).
std::shared_ptr<X509_STORE> trustStore(const std::string& caFile = {});

// Transfers of e trust the shared store (caFile as for trustStore). curl then loads no
// file of its own for any connection of e.
void trustRoots(CURL* e, const std::string& caFile = {});

// Handshakes made with ctx trust the shared store. False when there is none.
bool trustRoots(SSL_CTX* ctx, const std::string& caFile = {});

// Adds the certificates the system trusts: OpenSSL's default certificate file and folder
// on Linux (SSL_CERT_FILE and SSL_CERT_DIR may point elsewhere), the "ROOT" system store
// on Windows. False when none could be added.
bool loadSystemTrust(X509_STORE* store);

// The file whose changes reload the system's set: OpenSSL's default certificate file
// (or SSL_CERT_FILE); empty where the system keeps its roots elsewhere (Windows).
std::string systemTrustFile();

}  // namespace velora::curldriver
