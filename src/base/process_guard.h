#pragma once
// What the process does to itself before it can be misused: the standard descriptors held, secrets kept
// out of core dumps.

#include "base/result.h"

namespace zarvo {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file or socket the program
// opens later can take their place. The error is the errno of the open that failed.
Result<void, int> hold_standard_descriptors();

// Marks the process non-dumpable: no core dump, and no other process of the user can read its memory.
// Called before a secret is read.
void keep_out_of_core_dumps();

}  // namespace zarvo
