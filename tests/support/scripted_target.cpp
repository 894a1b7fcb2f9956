#include "scripted_target.h"
