// The reader of a transition's switch settings (TransitionStyle, host/hsm.h):
// the blend mode (cross-fade or inertial) and the optional wait for a sync
// marker of the source's leading clip. The machine runtime and the embedded
// state machine both read these keys through it, so a transition object means
// the same at either level.
//
// Header-only and internal (it reads JSON through host/json.h): it is not
// installed with the public headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/base_lib.h"
#include "host/hsm.h"
#include "host/json.h"

namespace pelm {

// Document keys.
constexpr const char* kTransBlendModeKey = "TRANS_BlendMode";
constexpr const char* kTransWaitForMarkerKey = "TRANS_WaitForMarker";

// Reads the style keys of transition object `t` into `*out`; absent keys keep
// the defaults. Reported, and then ignored:
// - TRANS_BlendMode that is not the string "crossfade" or "inertial";
// - TRANS_WaitForMarker that is neither a boolean nor an array of unsigned
//   integers (an array element of another type is skipped and reported; an
//   empty array waits for any marker, like true).
inline void ReadTransitionStyle(const Value& t, TransitionStyle* out) {
  if (const Value* v = json::Find(t, kTransBlendModeKey)) {
    std::string mode;
    if (json::AsString(*v, &mode) && mode == "inertial") {
      out->blend = TransitionBlend::kInertial;
    } else if (!(json::AsString(*v, &mode) && mode == "crossfade")) {
      DOLPBase::Diag(kTransBlendModeKey,
                     "is not \"crossfade\" or \"inertial\"; the transition cross-fades");
    }
  }
  const Value* w = json::Find(t, kTransWaitForMarkerKey);
  if (w == nullptr) return;
  if (w->IsBool()) {
    out->waitForMarker = w->GetBool();
    return;
  }
  if (!w->IsArray()) {
    DOLPBase::Diag(kTransWaitForMarkerKey,
                   "is neither a boolean nor an array of marker IDs; the transition does not wait");
    return;
  }
  DOLPBase::DiagPath path(kTransWaitForMarkerKey);
  out->waitForMarker = true;
  for (rapidjson::SizeType i = 0; i < w->Size(); ++i) {
    uint32_t id = 0;
    if (!json::AsU32((*w)[i], &id)) {
      DOLPBase::DiagPath at(i);
      DOLPBase::Diag(nullptr, "is not an unsigned 32-bit marker ID; skipped");
      continue;
    }
    auto it = out->markerIds.begin();
    while (it != out->markerIds.end() && *it < id) ++it;
    if (it == out->markerIds.end() || *it != id) out->markerIds.insert(it, id);
  }
}

}  // namespace pelm
