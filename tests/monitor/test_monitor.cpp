#include <gtest/gtest.h>

#include "core/orva_control_app.h"
#include "kit/zr_thread.h"
#include "monitor/monitor.h"
#include "support/lab.h"

namespace {

// The global monitor with the library not started: its query threads find
// no socket and its receivers no group, and both end when the monitor does.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { g_app.monitor.Initialization(&g_app); }
  void TearDown() override {
    for (int zone = 1; zone <= 8; ++zone) g_app.monitor.StopMonitorZone(33, zone);
    EXPECT_TRUE(orva::lab::WaitFor([] { return GetRunningThreadCount() == 0; }, 1000))
        << "every monitor thread ends after its stop";
  }
  CMonitor& monitor = g_app.monitor;
};

TEST_F(MonitorTest, GroupsBelongToTheMonitorWithTheirSerial) {
  ASSERT_EQ(monitor.StartMonitorZone(33, 1), 0);  // serial 1
  ASSERT_EQ(monitor.StartMonitorZone(33, 2), 0);  // serial 2
  EXPECT_TRUE(monitor.IsMonitorZoneExists(33, 1, 1));
  EXPECT_FALSE(monitor.IsMonitorZoneExists(33, 1, 2)) << "a stopped monitor's threads end";
  _zone_mcast_t group = {0xEF010102u, 28100};
  monitor.SetMonitorZoneMCast(33, 1, 99, &group);  // any serial sets
  _zone_mcast_t out = {1, 1};
  monitor.GetMonitorZoneMCast(33, 1, 2, &out);  // a wrong serial reads zero
  EXPECT_EQ(+out.address, 0u);
  EXPECT_EQ(+out.port, 0u);
  monitor.GetMonitorZoneMCast(33, 1, 1, &out);
  EXPECT_EQ(+out.address, 0xEF010102u);
  EXPECT_EQ(+out.port, 28100u);

  // Started again, the zone's monitor has a new serial and a zero group.
  EXPECT_EQ(monitor.StopMonitorZone(33, 1), 0);
  EXPECT_EQ(monitor.StartMonitorZone(33, 1), 0);  // serial 3
  EXPECT_FALSE(monitor.IsMonitorZoneExists(33, 1, 1));
  monitor.GetMonitorZoneMCast(33, 1, 3, &out);
  EXPECT_EQ(+out.address, 0u);
}

TEST_F(MonitorTest, AtMostFiveMonitorsAndOnePerZone) {
  for (int zone = 1; zone <= 5; ++zone) EXPECT_EQ(monitor.StartMonitorZone(33, zone), 0);
  EXPECT_EQ(monitor.StartMonitorZone(33, 6), -2);
  EXPECT_EQ(monitor.StartMonitorZone(33, 1), -2) << "the bound is checked first";
  EXPECT_EQ(monitor.StopMonitorZone(33, 5), 0);
  EXPECT_EQ(monitor.StartMonitorZone(33, 1), 1);
  EXPECT_EQ(monitor.MonitorCount(), 4u);
  EXPECT_EQ(monitor.StopMonitorZone(33, 7), 0) << "not monitored";
  monitor.Initialization(&g_app);
  EXPECT_EQ(monitor.MonitorCount(), 0u);
}

}  // namespace
