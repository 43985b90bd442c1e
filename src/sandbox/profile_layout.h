#pragma once
// Kept for the MQTT error texts until they include base/utf8.h (display_path) themselves.

#include "base/utf8.h"
#include "sandbox/profile_store.h"
