// The HTTPS checks trust what Windows trusts: the "ROOT" system store, copied into
// OpenSSL's store.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "curldriver/trust.h"

namespace velora::curldriver {
namespace {

TEST(SystemTrust, TheRootStoreIsCopied) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  ASSERT_TRUE(store);
  ASSERT_TRUE(loadSystemTrust(store.get())) << "no certificate in the ROOT store";
  int certs = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++certs;
  EXPECT_GT(certs, 0);
  // Loading twice adds nothing and is no failure.
  const int before = sk_X509_OBJECT_num(objs);
  EXPECT_TRUE(loadSystemTrust(store.get()));
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())), before);
}

}  // namespace
}  // namespace velora::curldriver
