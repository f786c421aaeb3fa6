// Play scripts: what to change on the controller at which frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"

namespace animrun {

// A value for one parameter: int parameters use `i`, the others `f`.
struct ParamValue {
  pelm::ParamType type = pelm::ParamType::Float;
  int32_t i = 0;
  float f[4] = {0, 0, 0, 0};
};

struct ParamSet {
  unsigned index = 0;
  ParamValue value;
};

// A linear change of a parameter from its value when the ramp starts to
// `to`, reached `frames` frames later.
struct ParamRamp {
  unsigned index = 0;
  ParamValue to;
  int frames = 0;
};

struct ScriptStep {
  int frame = 0;
  std::vector<ParamSet> sets;
  std::vector<ParamRamp> ramps;
  std::vector<std::string> messages;
  bool hasLod = false;
  int lod = 0;
  bool hasPosition = false;
  pelm::KVec3 position;
  bool hasRotation = false;
  pelm::KQuaternion rotation;
};

struct Script {
  int frames = 0;   // 0: not given
  double dt = 0.0;  // 0: not given
  bool hasSeed = false;
  uint32_t seed = 0;
  bool hasLod = false;
  int lod = 0;
  std::vector<ScriptStep> steps;  // ascending frame, file order within a frame
};

// Reads a script for `ctrl` (parameter names, types and levels of detail are
// checked against it). False with `error` ("/steps/2/set/speed: ...") on the
// first problem.
bool ParseScript(const std::string& text, pelm::AnimCtrl* ctrl, Script* out, std::string* error);

// Applies the steps of each frame and advances running ramps.
class ScriptPlayer {
 public:
  ScriptPlayer(const Script& script, pelm::AnimCtrl* ctrl) : script_(script), ctrl_(ctrl) {}
  // Applies everything due at `frame` (call once per frame, in order).
  void Apply(int frame);

 private:
  struct Running {
    unsigned index;
    ParamValue from;
    ParamValue to;
    int start;
    int frames;
  };
  void Set(unsigned index, const ParamValue& v);
  ParamValue Get(unsigned index) const;

  const Script& script_;
  pelm::AnimCtrl* ctrl_;
  size_t next_ = 0;
  std::vector<Running> ramps_;
};

}  // namespace animrun
