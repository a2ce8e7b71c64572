// The desktop shell's side of the agent: its operations on the loopback API, the client
// its processes call them with, and the event stream as that client reads it. Linux only,
// as the shell and the client's sockets are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "apiclient/apiclient.h"
#include "app/desktop_shell.h"
#include "fake_shell.h"

namespace velora::app::testing {
namespace {

using ::testing::ElementsAre;

TEST(DashboardAddress, OnlyTheLoopbackPageWithAToken) {
  struct Case {
    std::string url;
    int port;  // 0: refused
    std::string token;
  } cases[] = {
      {"http://127.0.0.1:43117/#token=9f2c0a", 43117, "9f2c0a"},
      {"http://127.0.0.1:1/#token=AB", 1, "AB"},
      {"http://localhost:43117/#token=9f2c", 0, ""},
      {"https://127.0.0.1:43117/#token=9f2c", 0, ""},
      {"http://127.0.0.1:/#token=9f2c", 0, ""},
      {"http://127.0.0.1:123456/#token=9f2c", 0, ""},
      {"http://127.0.0.1:70000/#token=9f2c", 0, ""},
      {"http://127.0.0.1:43117/#token=", 0, ""},
      {"http://127.0.0.1:43117/#token=9f2c xyz", 0, ""},
      {"http://127.0.0.1:43117/?token=9f2c", 0, ""},
      {"http://127.0.0.1:4x117/#token=9f2c", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto ep = apiclient::fromDashboardURL(c.url);
    if (c.port == 0) {
      EXPECT_FALSE(ep) << c.url;
    } else {
      ASSERT_TRUE(ep) << c.url;
      EXPECT_EQ(ep->port, c.port) << c.url;
      EXPECT_EQ(ep->token, c.token) << c.url;
    }
  }
}

TEST(EventStream, BlocksAreTakenWholeHoweverTheBytesArrive) {
  const std::string stream =
      ": connected\n\nevent: shell\ndata: {\"do\":\"show\",\"page\":\"help\"}\n\n"
      ": keep-alive\n\nevent: navigate\r\ndata: \"overview\"\r\n\r\nevent: shell\ndata: {not "
      "json\n\n"
      "event: shell\ndata: {\"do\":";
  for (size_t step : {size_t{1}, size_t{7}, stream.size()}) {
    std::string buffer;
    std::vector<apiclient::Event> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      buffer += stream.substr(i, step);
      apiclient::takeEvents(buffer, [&](const apiclient::Event& e) {
        if (!e.name.empty()) got.push_back(e);
      });
    }
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[0].name, "shell");
    EXPECT_EQ(got[0].arg, json({{"do", "show"}, {"page", "help"}}));
    EXPECT_EQ(got[1].name, "navigate");
    EXPECT_EQ(got[1].arg, "overview");
    EXPECT_EQ(got[2].name, "shell");
    EXPECT_TRUE(got[2].arg.is_null());
    // The unfinished block waits for the rest.
    EXPECT_EQ(buffer, "event: shell\ndata: {\"do\":") << step;
  }
}

// A desktop shell that records what its process told the agent.
struct RecordingShell : velora::testing::FakeShell, ShellChannel {
  int hellos = 0;
  std::vector<std::pair<int64_t, json>> answers;
  void hello() override { ++hellos; }
  void answer(int64_t id, const json& value) override { answers.emplace_back(id, value); }
};

TEST_F(ApiTest, TheShellsOperationsReachItThroughTheClient) {
  auto shell = std::make_shared<RecordingShell>();
  std::vector<std::string> shown;
  shell->show = [&](const std::string& page) { shown.push_back(page); };
  app.setShell(shell);
  startServer();
  const apiclient::Endpoint ep{port, server->token()};

  ASSERT_TRUE(apiclient::call(ep, "ShellHello", json::array()));
  EXPECT_EQ(shell->hellos, 1);
  ASSERT_TRUE(apiclient::call(ep, "ShellAnswer", json::array({7, "/home/u/report.pdf"})));
  ASSERT_TRUE(apiclient::call(ep, "ShellAnswer", json::array({8, true})));
  ASSERT_TRUE(apiclient::call(ep, "ShellAnswer", json::array({9, nullptr})));
  // Nothing else answers a question of the agent's.
  for (const json& bad : {json::object(), json(3), json::array()}) {
    auto r = apiclient::call(ep, "ShellAnswer", json::array({10, bad}));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("ShellAnswer: "), std::string::npos) << r.error().text();
  }
  ASSERT_EQ(shell->answers.size(), 3u);
  EXPECT_EQ(shell->answers[0], (std::pair<int64_t, json>{7, "/home/u/report.pdf"}));
  EXPECT_EQ(shell->answers[1], (std::pair<int64_t, json>{8, true}));
  EXPECT_EQ(shell->answers[2], (std::pair<int64_t, json>{9, nullptr}));

  // The tray's readings, without and with the grade.
  auto tray = apiclient::call(ep, "TrayState", json::array({false}));
  ASSERT_TRUE(tray) << tray.error().text();
  EXPECT_EQ(*tray, json({{"paused", false}, {"pauseEnd", 0}, {"update", ""}}));
  state->PauseFor(std::chrono::minutes(60));
  tray = apiclient::call(ep, "TrayState", json::array({true}));
  ASSERT_TRUE(tray) << tray.error().text();
  EXPECT_EQ((*tray)["paused"], true);
  EXPECT_EQ((*tray)["pauseEnd"], kNowMs + 3'600'000);
  EXPECT_TRUE((*tray)["grade"].is_string());

  // A second launch of the program: this copy has a shell, so the window comes forward.
  auto took = apiclient::call(ep, "SecondLaunch", json::array({json::array({"-hidden"})}));
  ASSERT_TRUE(took) << took.error().text();
  EXPECT_EQ(*took, true);
  EXPECT_THAT(shown, ElementsAre(""));

  // Another token is refused, as for the page.
  auto refused = apiclient::call({port, "00"}, "ShellHello", json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ShellHello: forbidden");
  EXPECT_EQ(shell->hellos, 1);
}

TEST_F(ApiTest, AHeadlessCopyLeavesASecondLaunchToSayWhereItRuns) {
  startServer();
  const apiclient::Endpoint ep{port, server->token()};
  auto took = apiclient::call(ep, "SecondLaunch", json::array({json::array()}));
  ASSERT_TRUE(took) << took.error().text();
  EXPECT_EQ(*took, false);
  // Nothing but a list of texts is a launch's arguments.
  EXPECT_FALSE(apiclient::call(ep, "SecondLaunch", json::array({json::array({1})})));
  EXPECT_FALSE(apiclient::call(ep, "SecondLaunch", json::array({"-hidden"})));
}

}  // namespace
}  // namespace velora::app::testing
