#include "anim/version.h"

// The CMake build passes the project version; builds that compile the
// sources directly (the fuzzing script) have none.
#ifndef ANIMCTRL_VERSION_STRING
#define ANIMCTRL_VERSION_STRING "unknown"
#endif

extern "C" const char* AnimCtrlVersion() { return ANIMCTRL_VERSION_STRING; }
