// The host-facing interface of an animation controller.
#pragma once

#include <string>
#include <vector>

#include "host/export.h"

namespace pelm {

class IClip;

class ANIMCTRL_EXPORT IAnimCtrl {
 public:
  virtual ~IAnimCtrl();
  virtual int Init() = 0;
  virtual int Uninit() = 0;
  // One frame: `dt` in milliseconds; `full` produces poses (else only clocks,
  // state switches, events and root motion advance).
  virtual void Update(float dt, bool full) = 0;
  virtual void Start() = 0;
  // Names of the clips every Animation node of the definition plays.
  virtual const std::vector<std::string>& GetClipNames() = 0;
  // Accepted only for 0 <= level <= GetMaxLOD().
  virtual void SetLOD(int level) = 0;
  virtual int GetLOD() const = 0;
  // Number of level-of-detail masks minus one (-1 without masks).
  virtual int GetMaxLOD() const = 0;
  // Loads clip `name`; refused (0) when its bone count differs from the skeleton's.
  virtual int AcquireClip(const std::string& name, IClip** out) = 0;
  virtual IClip* FindClip(const std::string& key) = 0;
  virtual void ReleaseClip(IClip* clip) = 0;
  virtual int FlushClips() = 0;
  // Process-wide: log level 10 when on, 0 when off.
  virtual void EnableLog(bool on) = 0;
};

}  // namespace pelm
