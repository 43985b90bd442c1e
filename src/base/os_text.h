#pragma once
// Kept for the MQTT client and the exchange until they include base/os_error.h, base/utf8.h and
// base/files.h themselves.

#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"
