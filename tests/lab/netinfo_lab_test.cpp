// Path information read inside the lab's computer: the gateways, the family and the tunnel
// verdict as velora-probe reports them after each routing fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lab.h"

namespace velora::lab {
namespace {

class NetinfoLab : public Suite {};

std::string probeTool() {
  return binaryDir() + "/tools/probe/velora-probe";
}

// velora-probe path in the computer; a fresh process each time, so no cached answer
// outlives the fault it was read under.
nlohmann::json path() {
  auto r = exec({probeTool(), "path"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

TEST_F(NetinfoLab, RoutingFaults) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::vector<std::string> fault;  // empty: the lab as built
    int family;
    std::string gateway;
    Strings candidates;
    std::string adapter;
    bool tunnel;
  } cases[] = {
      {{}, 4, kHome4, {kHome4}, "eth0", false},
      // Two routers: the one with the lower metric (100 against 200) comes first.
      {{"gateway", "second"}, 4, kHome4, {kHome4, kHomeAlt4}, "eth0", false},
      {{"gateway", "swap"}, 4, kHomeAlt4, {kHomeAlt4}, "eth0", false},
      // No IPv4 default route: measured over IPv6, and the router's link-local address
      // keeps its adapter as zone so that it can be pinged.
      {{"v6only"}, 6, "fe80::1%eth0", {"fe80::1%eth0"}, "eth0", false},
      // The default routes go into a TUN device: traffic leaves through a tunnel. The
      // routes name no router, so there is no gateway to offer.
      {{"tunnel"}, 4, "", {}, "vltun0", true},
  };
  for (auto& c : cases) {
    std::string name = c.fault.empty() ? "no fault" : c.fault[0];
    SCOPED_TRACE(name);
    ASSERT_TRUE(fault({"clear"}));
    if (!c.fault.empty()) {
      ASSERT_TRUE(fault(c.fault));
    }
    auto j = path();
    EXPECT_EQ(j.value("family", 0), c.family);
    EXPECT_EQ(j.value("gateway", ""), c.gateway);
    EXPECT_EQ(j.value("candidates", Strings{}), c.candidates);
    EXPECT_EQ(j.value("adapter", ""), c.adapter);
    EXPECT_EQ(j.value("tunnel", false), c.tunnel);
  }
}

}  // namespace
}  // namespace velora::lab
