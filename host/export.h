// Symbol visibility macros. Everything is hidden by default (-fvisibility=hidden);
// only declarations marked with one of these macros are exported.
#pragma once

#define ANIMCTRL_EXPORT __attribute__((visibility("default")))
// The framework stand-in libraries use their own macro so that their exported
// surface can be told apart from the animation library's in symbol checks.
#define PELM_FW_EXPORT __attribute__((visibility("default")))
