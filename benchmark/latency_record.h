// The run record's "latency" section.
#pragma once

#include <nlohmann/json.hpp>

// Per pass of every finished thread, per pass with the threads merged, per
// level and for the scan: count, extremes, mean and percentiles in
// microseconds, requests per second and the non-empty bins in nanoseconds.
nlohmann::ordered_json LatencyRecord();
