// Which objects a configuration declares on the core, in which order.

#include "export/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrell::exports {
namespace {

// Tests how a configuration becomes the list of objects the core should know. The helpers check
// and conf build configurations in memory, collect selects, merges and sorts the objects, and
// names flattens the result into short strings whose order can be compared. The expected
// thresholds follow 2 × (delay + timeout), with the delay standing in for a missing timeout. kS is
// one second in nanoseconds, the unit in which delays and timeouts are held, while thresholds are
// in seconds.
constexpr int64_t kS = 1'000'000'000;

// Takes times in seconds and stores nanoseconds. The path is built from the name, so two checks of
// one name also share a path unless the test changes it.
std::shared_ptr<const config::CheckConfig> check(std::string name, std::string type, int64_t delayS,
                                                 std::optional<std::string> host = std::nullopt, bool disabled = false,
                                                 std::optional<int64_t> timeoutS = std::nullopt) {
  auto c = std::make_shared<config::CheckConfig>();
  c->Name = std::move(name);
  c->CheckType = std::move(type);
  c->Delay = config::CheckDuration{delayS * kS};
  // Left unset when not given, so that collect has to choose a value for the threshold.
  if (timeoutS) c->Timeout = config::CheckDuration{*timeoutS * kS};
  c->HostOverride = host ? *host : "web1";  // as setup leaves it
  c->Disabled = disabled;
  c->configPath = "/etc/ostrell/checks/" + c->Name + ".json";
  return c;
}

// The checks are deliberately out of order and include a disabled one, a repeated name and a host
// check with an override, so a plain copy of this list would fail the tests.
config::Config conf() {
  config::Config c;
  c.HostID = "web1";
  c.checks = {check("load", "service", 60, std::nullopt, false, 30), check("disk", "service", 300),
              check("router", "host", 30, "ignored"), check("old", "service", 60, std::nullopt, true),
              check("disk", "service", 600)};  // a second definition of one name
  c.Health.Service = "ostrell";
  return c;
}

// A host object has an empty service, which gives strings such as "host router/" with nothing
// after the slash.
std::vector<std::string> names(const std::vector<CoreObject>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back((o.isHost() ? "host " : "service ") + o.host + "/" + o.service);
  return out;
}

TEST(Collect, SortedOneObjectPerNameDisabledLeftOut) {
  // An empty selection means every enabled check plus the [Health] service, without hosts declared
  // only for their services.
  auto objs = collect(conf(), {});
  ASSERT_TRUE(objs) << objs.error().text();
  EXPECT_THAT(names(*objs),
              ::testing::ElementsAre("host router/", "service web1/disk", "service web1/load", "service web1/ostrell"));
  // The 300 s definition would give 2 × (300 + 300) = 1200 s and the 600 s one gives 2400 s.
  // Taking the longer avoids calling a result stale too early.
  const CoreObject& disk = (*objs)[1];
  EXPECT_EQ(disk.thresholdS, 2 * (600 + 600));  // the more lenient of the two definitions
  const CoreObject& load = (*objs)[2];
  // Here the timeout is set, so the threshold is 2 × (60 + 30) = 180 s.
  EXPECT_EQ(load.thresholdS, 2 * (60 + 30));
  EXPECT_EQ(load.intervalNs, 60 * kS);
  EXPECT_EQ(load.timeoutNs, 30 * kS);
  EXPECT_EQ(load.check, "load");
  EXPECT_EQ(load.file, "/etc/ostrell/checks/load.json");
  const CoreObject& health = (*objs)[3];
  // The health service comes from the agent's own settings, so there is no check to name.
  EXPECT_FALSE(health.check);
  EXPECT_EQ(health.thresholdS, 240);  // four Intervals of a minute
}

TEST(Collect, HostsDisabledAndNames) {
  // The order in want matters, as the lists are compared whole. With .hosts, web1 is added but
  // router is not repeated, and with names only the hosts of the chosen services are added.
  static const struct {
    Selection sel;
    std::vector<std::string> want;
  } cases[] = {
      {{.hosts = true},
       {"host router/", "host web1/", "service web1/disk", "service web1/load", "service web1/ostrell"}},
      {{.disabled = true},
       {"host router/", "service web1/disk", "service web1/load", "service web1/old", "service web1/ostrell"}},
      {{.names = {"router", "ostrell"}}, {"host router/", "service web1/ostrell"}},
      {{.names = {"load"}, .hosts = true}, {"host web1/", "service web1/load"}},
      {{.names = {"old"}}, {}},  // named but disabled: still left out
  };
  for (const auto& c : cases) {
    auto objs = collect(conf(), c.sel);
    ASSERT_TRUE(objs) << objs.error().text();
    EXPECT_EQ(names(*objs), c.want);
  }
  // The host a host check declares is that check's, with its freshness.
  auto objs = collect(conf(), {.hosts = true});
  ASSERT_TRUE(objs);
  // The router check runs every 30 s and has no timeout: 2 × (30 + 30) = 120 s.
  EXPECT_EQ((*objs)[0].thresholdS, 120);
  EXPECT_FALSE((*objs)[1].thresholdS);  // web1: only for its services
}

// One unknown name fails the whole call, even beside a valid one, so a typing error can't quietly
// shorten the export.
TEST(Collect, AnUnknownNameIsAnError) {
  auto objs = collect(conf(), {.names = {"load", "lod"}});
  ASSERT_FALSE(objs);
  EXPECT_EQ(objs.error().text(), "no check named \"lod\" (nor a [Health] Service of that name)");
}

TEST(Collect, TheSameConfigurationGivesTheSameObjects) {
  config::Config a = conf(), b = conf();
  // Reversing also swaps the two "disk" definitions, so the merge must not depend on which comes
  // first.
  std::reverse(b.checks.begin(), b.checks.end());
  auto x = collect(a, {.hosts = true}), y = collect(b, {.hosts = true});
  ASSERT_TRUE(x && y);
  EXPECT_EQ(names(*x), names(*y));
  for (size_t i = 0; i < x->size(); ++i) EXPECT_EQ((*x)[i].thresholdS, (*y)[i].thresholdS);

  // Two definitions of one service with equal thresholds: the first file by
  // name wins, whichever loaded first.
  auto one = check("twin", "service", 60, std::nullopt, false, 30);  // 2 × (60 + 30)
  // A copy that isn't const, so its path can be changed. Its threshold is 2 × (30 + 60) = 180 s,
  // equal to the other's, which leaves only the file name to decide.
  auto two = std::make_shared<config::CheckConfig>(*check("twin", "service", 30, std::nullopt, false, 60));
  two->configPath = "/etc/ostrell/checks/a-twin.json";
  for (bool flip : {false, true}) {
    config::Config c;
    c.HostID = "web1";
    c.checks = flip ? decltype(c.checks){two, one} : decltype(c.checks){one, two};
    auto objs = collect(c, {});
    ASSERT_TRUE(objs && objs->size() == 1);
    EXPECT_EQ((*objs)[0].file, "/etc/ostrell/checks/a-twin.json");
    // The interval must come from the same definition as the file, not from a mixture of the two.
    EXPECT_EQ((*objs)[0].intervalNs, 30 * kS);
  }
}

// Parts that are zero are dropped: 3661 s is 3600 + 60 + 1 and gives 1h1m1s, while 7200 s gives
// just 2h.
TEST(StaleText, HoursMinutesSeconds) {
  EXPECT_EQ(staleText(240), "no result from the agent for 4m");
  EXPECT_EQ(staleText(90), "no result from the agent for 1m30s");
  EXPECT_EQ(staleText(7200), "no result from the agent for 2h");
  EXPECT_EQ(staleText(3661), "no result from the agent for 1h1m1s");
  EXPECT_EQ(staleText(4), "no result from the agent for 4s");
}

}  // namespace
}  // namespace ostrell::exports
