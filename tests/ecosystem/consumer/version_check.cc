// Exits 0 when the loaded library's version is argv[1].
#include <cstdio>
#include <cstring>

#include "anim/version.h"

int main(int argc, char** argv) {
  const char* v = AnimCtrlVersion();
  std::printf("%s\n", v);
  return argc == 2 && std::strcmp(v, argv[1]) == 0 ? 0 : 1;
}
