// Exits 0 when the loaded library's version and the version of the headers
// it was compiled with are both argv[1]. Spells one include the way hosts
// did before <animctrl/...> (through animctrl::legacy_includes), so that
// spelling keeps compiling.
#include <animctrl/version.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "anim/version.h"

int main(int argc, char** argv) {
  const char* v = AnimCtrlVersion();
  const std::string headers = std::to_string(ANIMCTRL_VERSION_MAJOR) + "." +
                              std::to_string(ANIMCTRL_VERSION_MINOR) + "." +
                              std::to_string(ANIMCTRL_VERSION_PATCH);
  std::printf("%s (headers %s)\n", v, headers.c_str());
  return argc == 2 && std::strcmp(v, argv[1]) == 0 && headers == argv[1] &&
                 headers == ANIMCTRL_VERSION_STRING
             ? 0
             : 1;
}
