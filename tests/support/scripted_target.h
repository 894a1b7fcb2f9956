#pragma once
#include "platform/scsi_target.h"
