// The TOML reader's own code, compiled once into the program instead of loaded as a shared library.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
