// Loads controller definitions from JSON and keeps them by key.
#pragma once

#include <cstddef>
#include <string>

#include "host/hsm.h"

namespace pelm {

class AnimCtrlDef;

class ANIMCTRL_EXPORT AnimCtrlManager : public HSMManager {
 public:
  // The default manager uses the framework's default heap allocator.
  AnimCtrlManager();
  explicit AnimCtrlManager(DOLPBase::IHSMAlloc* alloc);
  ~AnimCtrlManager() override;

  // Loading from files is not supported: always -1.
  int LoadAnimDefFromFile(const char* path, size_t length, const char* name);
  // Parses `length` bytes (no NUL needed) and registers the definition under
  // `name`, or under "AnimationDef<n>" when `name` is null. Returns the key,
  // or "" when the text is not valid JSON (nesting deeper than 256 levels
  // counts as invalid) or the definition cannot be allocated.
  std::string LoadAnimDefFromBuffer(const char* buffer, size_t length, const char* name);
  // The definition registered under `key`, or null.
  AnimCtrlDef* FindAnimDef(const std::string& key);

  // The process's manager, used when controllers are created from buffers.
  static AnimCtrlManager* GetProcessAnimManager();

 protected:
  std::string LoadAnimDefFromDoc(const Value& root, const char* name);
};

}  // namespace pelm
