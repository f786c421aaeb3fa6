// The version of the animation library.
#pragma once

#include "host/export.h"

// "MAJOR.MINOR.PATCH" of the libanimctrl that is loaded at run time (which
// may be newer than the headers a program was compiled with). Never null;
// the string is static.
extern "C" ANIMCTRL_EXPORT const char* AnimCtrlVersion();
