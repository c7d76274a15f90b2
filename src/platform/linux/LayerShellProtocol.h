#pragma once

// The layer-shell protocol's generated client header names a parameter "namespace", which C++
// reserves.
#define namespace name_space
#include "wlr-layer-shell-unstable-v1-client.h"
#undef namespace
