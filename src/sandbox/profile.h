#pragma once
// Kept for the MQTT options until they include sandbox/profile_store.h themselves.

#include "sandbox/profile_store.h"
