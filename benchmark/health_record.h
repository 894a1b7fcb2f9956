// The run record's "health": what the drive reports of itself, under the key
// names drive tools use in their JSON wherever they have one.
#pragma once

#include <nlohmann/json.hpp>

#include "health.h"

nlohmann::ordered_json HealthRecord(const DriveHealth& health);
