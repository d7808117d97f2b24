// Samples shared by the alert configuration's tests: what a first start writes, the mount
// table it sees, and the document's JSON form for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/alarms/alert_config.h"
#include "agent/alarms/alert_config_json.h"

namespace quorvel::alarms {

// What a first start writes on a host with / and /boot, the route "national" and a registered
// address, after the three merges.
inline constexpr const char* kFirstStart =
    R"({"email":"admin@example.com","Partitions":[{"mount":"/","alarm_threshold":90},)"
    R"({"mount":"/boot","alarm_threshold":90}],"Processes":[{"process":"asterisk","enabled":true}],)"
    R"("Routes":[{"route":"national","open_threshold":0,"closed_threshold":0,"last_minutes":60,"block":0,)"
    R"("enabled":false}],"OpenHours":[{"day":1,"start":0,"end":1439},{"day":2,"start":0,"end":1439},)"
    R"({"day":3,"start":0,"end":1439},{"day":4,"start":0,"end":1439},{"day":5,"start":0,"end":1439},)"
    R"({"day":6,"start":0,"end":1439},{"day":7,"start":0,"end":1439}],"Backup":{"enabled":false,)"
    R"("dayofweek":1,"minuteofday":60,"components":"as_db,as_config_files,as_sounds,as_dahdi,as_mohmp3"},)"
    R"("weblogin":false})";

inline constexpr const char* kHostMounts =
    "/dev/vda1 / ext4 rw,relatime 0 0\n"
    "proc /proc proc rw 0 0\n"
    "tmpfs /run/user/0 tmpfs rw 0 0\n"
    "/dev/vda2 /boot ext4 rw 0 0\n";

inline std::string encoded(const AlertConfig& config) {
  auto text = encodeAlertConfig(config);
  return text ? *text : "encoding failed: " + text.error().text;
}

inline AlertConfig decoded(std::string_view text) {
  auto config = decodeAlertConfig(text);
  EXPECT_TRUE(config) << text;
  return config ? *config : AlertConfig{};
}

}  // namespace quorvel::alarms
