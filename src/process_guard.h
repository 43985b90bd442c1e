#pragma once
// What the process does to itself before it can be misused.

#include "result.h"

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file or socket the program
// opens later can take their place. The error is the errno of the open that failed.
Result<void, int> hold_standard_descriptors();
