// Chart data: the whole content of one metric store as comma-separated text, a header line of
// column labels and one line per reading, oldest first:
//
//   Date,load1,load5,load15
//   2026/3/15 14:5:9,0.52,0.61,0.70
//
// Dates are local time with the month counted from 0 and no field padded; figures are copied
// as stored (the CPU figure keeps its leading blank).
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "agent/stats/metric_store.h"

namespace quorvel::stats {

// The labels of the four chart requests, in the order the producers write the figures.
inline const std::vector<std::string_view> kRamLabels = {"% ram used", "% swap used"};
inline const std::vector<std::string_view> kCpuLabels = {"% used"};
inline const std::vector<std::string_view> kAsteriskLabels = {"SIP Peers Total", "SIP Peers Online", "Current Calls"};
inline const std::vector<std::string_view> kLoadLabels = {"load1", "load5", "load15"};

// "%d/%d/%d %d:%d:%d" of year, month from 0, day, hour, minute, second.
std::string chartDate(const std::tm& local);

// The chart text of `store`, read in one read transaction of the store and built in one pass.
// The header names the figures of the first entry by position ("Date," alone for an empty
// store, without a line end); a key that is not a decimal number is dated at the Unix epoch.
std::string getCSV(const MetricStore& store, const std::vector<std::string_view>& labels);

}  // namespace quorvel::stats
