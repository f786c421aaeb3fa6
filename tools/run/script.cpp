/*
 * Turns a JSON play script into a list of steps sorted by frame, and later plays those steps on a
 * controller. ParseScript walks the top-level keys and hands each step to ReadStep, which resolves
 * parameter names to indices and types against the given controller, so playback needs no name
 * lookups. The first problem ends the parse, with its JSON location in the shared error string.
 * ScriptPlayer then expects Apply once per frame with rising frame numbers: it advances the
 * running ramps, then consumes the steps that have come due. The player holds a reference to the
 * script and a plain pointer to the controller, so both must outlive it.
 */
#include "script.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/json.h"
#include "runner.h"

namespace animrun {
namespace {

using rapidjson::Value;

// Highest frame a script step may name (the runner never plays more).
constexpr int kMaxScriptFrame = 10000000;

// Carries the caller's error string through the nested readers. Fail returns false so that a
// reader can report and leave in one statement. `error` is written without a check and must not be
// null.
struct Reader {
  std::string* error;
  bool Fail(const std::string& where, const std::string& what) {
    *error = where + ": " + what;
    return false;
  }
};

// Accepts a whole number in either JSON spelling, so 30 and 30.0 both give 30 while 30.5 is
// refused. An integer beyond 32 bits is neither IsInt nor IsDouble and falls through to false.
// `*out` is written on success alone.
bool ReadInt(const Value& v, int lo, int hi, int* out) {
  if (v.IsInt()) {
    const int x = v.GetInt();
    if (x < lo || x > hi) return false;
    *out = x;
    return true;
  }
  if (v.IsDouble()) {
    const double d = v.GetDouble();
    // The range has to be checked before the cast below, since converting an out-of-range double
    // to int is undefined. The bounds are ints, which a double holds exactly.
    if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi) return false;
    *out = static_cast<int>(d);
    return true;
  }
  return false;
}

// A value of the parameter's type: a number for int and float parameters
// (an integer for int), an array of 3 or 4 numbers for vectors.
bool ReadParamValue(Reader& r, const Value& v, pelm::ParamType type, const std::string& where,
                    const std::string& name, ParamValue* out) {
  // The type travels with the value because ScriptPlayer::Set later picks the setter from it.
  out->type = type;
  switch (type) {
    case pelm::ParamType::Int:
      if (!ReadInt(v, INT32_MIN, INT32_MAX, &out->i)) {
        return r.Fail(where, "parameter \"" + name + "\" is an int; give a whole number");
      }
      return true;
    case pelm::ParamType::Float:
      if (!pelm::json::AsFloat(v, &out->f[0])) {
        return r.Fail(where, "parameter \"" + name + "\" is a float; give a finite number");
      }
      return true;
    case pelm::ParamType::Vec3:
      if (!pelm::json::GetFloatArray(v, out->f, 3)) {
        return r.Fail(where, "parameter \"" + name + "\" is a vec3; give [x, y, z]");
      }
      return true;
    case pelm::ParamType::Vec4:
      if (!pelm::json::GetFloatArray(v, out->f, 4)) {
        return r.Fail(where, "parameter \"" + name + "\" is a vec4; give [x, y, z, w]");
      }
      return true;
  }
  return r.Fail(where, "unknown parameter type");
}

// Resolves a name to the index and type that the value readers need. A negative index and a
// missing instance count alike as unknown, and the error then lists the names that do exist to
// help with typing slips.
bool FindParam(Reader& r, pelm::AnimCtrl* ctrl, const std::string& name, const std::string& where,
               unsigned* index, pelm::ParamType* type) {
  const int i = ctrl->FindParameter(name.c_str());
  const pelm::ParameterInst* inst =
      i >= 0 ? ctrl->GetParameterInst(static_cast<unsigned>(i)) : nullptr;
  if (inst == nullptr) {
    std::string known;
    for (size_t k = 0; k < ctrl->GetParameterCount(); ++k) {
      const char* n = ctrl->GetParameterName(static_cast<unsigned>(k));
      // Parameters without a name cannot be addressed from a script, so they are left out of the
      // list.
      if (n == nullptr || *n == '\0') continue;
      known += known.empty() ? "" : ", ";
      known += n;
    }
    return r.Fail(where, "the definition has no parameter \"" + name + "\" (" +
                             (known.empty() ? std::string("it has none") : "it has " + known) +
                             ")");
  }
  *index = static_cast<unsigned>(i);
  *type = inst->type;
  return true;
}

// Keys starting with '_' are comments in the script. An empty key is not a note and ends up in the
// unknown-key errors.
bool IsNote(const Value::ConstMemberIterator& m) {
  return m->name.GetStringLength() > 0 && m->name.GetString()[0] == '_';
}

// Reads one step into `step`. "frame" is looked up first, wherever it stands in the object; the
// other members follow in file order. On failure `step` may be partly filled, and ParseScript
// drops it.
bool ReadStep(Reader& r, const Value& s, const std::string& where, pelm::AnimCtrl* ctrl,
              ScriptStep* step) {
  if (!s.IsObject()) return r.Fail(where, "a step must be an object with a \"frame\"");
  const Value* frame = pelm::json::Find(s, "frame");
  if (frame == nullptr) return r.Fail(where, "missing \"frame\"");
  if (!ReadInt(*frame, 0, kMaxScriptFrame, &step->frame)) {
    return r.Fail(where + "/frame",
                  "must be a whole number from 0 to " + std::to_string(kMaxScriptFrame));
  }
  // Set by any key other than "frame" and notes, so {"frame": 5, "_why": "x"} is refused as a step
  // that does nothing.
  bool any = false;
  for (auto m = s.MemberBegin(); m != s.MemberEnd(); ++m) {
    const std::string key(m->name.GetString(), m->name.GetStringLength());
    const std::string at = where + "/" + key;
    const Value& v = m->value;
    if (key == "frame" || IsNote(m)) continue;
    any = true;
    if (key == "set") {
      if (!v.IsObject()) return r.Fail(at, "must be an object {\"parameter\": value, ...}");
      // Each key here is taken as a parameter name, with no exception for a leading '_', so a
      // parameter with such a name can be set.
      for (auto p = v.MemberBegin(); p != v.MemberEnd(); ++p) {
        const std::string name(p->name.GetString(), p->name.GetStringLength());
        const std::string pat = at + "/" + name;
        ParamSet set;
        pelm::ParamType type;
        if (!FindParam(r, ctrl, name, pat, &set.index, &type)) return false;
        if (!ReadParamValue(r, p->value, type, pat, name, &set.value)) return false;
        step->sets.push_back(set);
      }
    } else if (key == "ramp") {
      if (!v.IsObject()) {
        return r.Fail(at, "must be an object {\"parameter\": {\"to\": value, \"frames\": n}}");
      }
      for (auto p = v.MemberBegin(); p != v.MemberEnd(); ++p) {
        const std::string name(p->name.GetString(), p->name.GetStringLength());
        const std::string pat = at + "/" + name;
        ParamRamp ramp;
        pelm::ParamType type;
        // The lookup must precede reading "to": the parameter's type decides whether a number or
        // an array is expected there.
        if (!FindParam(r, ctrl, name, pat, &ramp.index, &type)) return false;
        if (!p->value.IsObject())
          return r.Fail(pat, "must be an object {\"to\": value, \"frames\": n}");
        const Value* to = pelm::json::Find(p->value, "to");
        const Value* frames = pelm::json::Find(p->value, "frames");
        if (to == nullptr) return r.Fail(pat, "missing \"to\"");
        // Zero frames is allowed and makes Apply set the target at once. A missing "frames" gets
        // the same message as a bad one.
        if (frames == nullptr || !ReadInt(*frames, 0, kMaxScriptFrame, &ramp.frames)) {
          return r.Fail(pat + "/frames", "must be a whole number of frames from 0 to " +
                                             std::to_string(kMaxScriptFrame));
        }
        // Unknown keys are refused so that a misspelt one is reported instead of silently ignored.
        for (auto q = p->value.MemberBegin(); q != p->value.MemberEnd(); ++q) {
          const std::string k(q->name.GetString(), q->name.GetStringLength());
          if (k != "to" && k != "frames" && !IsNote(q)) {
            return r.Fail(pat + "/" + k, "unknown key (a ramp has \"to\" and \"frames\")");
          }
        }
        if (!ReadParamValue(r, *to, type, pat + "/to", name, &ramp.to)) return false;
        step->ramps.push_back(ramp);
      }
    } else if (key == "message") {
      if (v.IsString()) {
        step->messages.emplace_back(v.GetString(), v.GetStringLength());
      } else if (v.IsArray()) {
        for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
          if (!v[i].IsString()) return r.Fail(at + "/" + std::to_string(i), "must be a string");
          step->messages.emplace_back(v[i].GetString(), v[i].GetStringLength());
        }
      } else {
        return r.Fail(at, "must be a message name or an array of names");
      }
    } else if (key == "lod") {
      const int maxLod = ctrl->GetMaxLOD();
      // With no levels maxLod is negative; max() keeps the range valid for ReadInt, and the second
      // test then refuses even a 0 that was read successfully.
      if (!ReadInt(v, 0, std::max(0, maxLod), &step->lod) || maxLod < 0) {
        return r.Fail(at, maxLod < 0 ? std::string("the definition has no level of detail")
                                     : "must be a level from 0 to " + std::to_string(maxLod));
      }
      step->hasLod = true;
    } else if (key == "world") {
      if (!v.IsObject()) {
        return r.Fail(at, "must be an object with \"position\", \"rotation\" or \"yaw\"");
      }
      for (auto p = v.MemberBegin(); p != v.MemberEnd(); ++p) {
        const std::string k(p->name.GetString(), p->name.GetStringLength());
        const std::string wat = at + "/" + k;
        float f[4];
        if (k == "position") {
          if (!pelm::json::GetFloatArray(p->value, f, 3)) {
            return r.Fail(wat, "must be [x, y, z] (world space, metres)");
          }
          step->position = pelm::KVec3{f[0], f[1], f[2]};
          step->hasPosition = true;
        } else if (k == "rotation" || k == "yaw") {
          // Both keys write the same field and share this flag, so whichever comes second is
          // refused, whatever their order.
          if (step->hasRotation)
            return r.Fail(wat, "give either \"rotation\" or \"yaw\", not both");
          if (k == "rotation") {
            // The length in double: the squared length of large float
            // components overflows a float.
            double len = 0.0;
            // A malformed array leaves the length at 0, so it is caught by the same test as a zero
            // quaternion.
            if (pelm::json::GetFloatArray(p->value, f, 4)) {
              len = std::sqrt(static_cast<double>(f[0]) * f[0] + static_cast<double>(f[1]) * f[1] +
                              static_cast<double>(f[2]) * f[2] + static_cast<double>(f[3]) * f[3]);
            }
            if (!std::isfinite(len) || len < 1e-4) {
              return r.Fail(wat, "must be a non-zero quaternion [x, y, z, w] of finite numbers");
            }
            // Dividing by the length makes it a unit quaternion: [0, 2, 0, 0] becomes [0, 1, 0,
            // 0].
            step->rotation =
                pelm::KQuaternion{static_cast<float>(f[0] / len), static_cast<float>(f[1] / len),
                                  static_cast<float>(f[2] / len), static_cast<float>(f[3] / len)};
          } else {
            if (!pelm::json::AsFloat(p->value, &f[0])) {
              return r.Fail(wat, "must be an angle in degrees about the vertical (Y) axis");
            }
            // A quaternion uses half the angle, so degrees are multiplied by pi / 360, not pi /
            // 180. A yaw of 90 gives half = 0.7854 and the rotation (0, 0.7071, 0, 0.7071).
            const float half = f[0] * 3.14159265358979f / 360.0f;
            step->rotation = pelm::KQuaternion{0.0f, std::sin(half), 0.0f, std::cos(half)};
          }
          step->hasRotation = true;
        } else if (!IsNote(p)) {
          return r.Fail(wat, "unknown key (world takes \"position\", \"rotation\" or \"yaw\")");
        }
      }
    } else {
      return r.Fail(at,
                    "unknown key (a step takes \"frame\", \"set\", \"ramp\", \"message\", "
                    "\"lod\" and \"world\")");
    }
  }
  if (!any) return r.Fail(where, "the step does nothing");
  return true;
}

}  // namespace

// Fills `out` while reading and appends to its steps, so pass a fresh Script and use it only when
// the result is true; after a failure it can hold part of the file.
bool ParseScript(const std::string& text, pelm::AnimCtrl* ctrl, Script* out, std::string* error) {
  Reader r{error};
  rapidjson::Document doc;
  std::string why;
  if (!ParseJsonText(text, &doc, &why)) return r.Fail("/", why);
  if (!doc.IsObject()) return r.Fail("/", "a script must be a JSON object with \"steps\"");
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
    const std::string key(m->name.GetString(), m->name.GetStringLength());
    const std::string at = "/" + key;
    const Value& v = m->value;
    if (IsNote(m)) continue;
    if (key == "frames") {
      if (!ReadInt(v, 1, kMaxScriptFrame, &out->frames)) {
        return r.Fail(at, "must be a whole number from 1 to " + std::to_string(kMaxScriptFrame));
      }
    } else if (key == "dt") {
      float dt = 0.0f;
      // The float serves the range check alone. The value is stored below from the JSON double, so
      // a dt such as 33.333333333 keeps its full precision.
      if (!pelm::json::AsFloat(v, &dt) || dt <= 0.0f || dt > 10000.0f) {
        return r.Fail(at, "must be the frame time in milliseconds, above 0 and at most 10000");
      }
      out->dt = v.GetDouble();
    } else if (key == "seed") {
      if (!v.IsUint()) return r.Fail(at, "must be an unsigned 32-bit integer");
      out->seed = v.GetUint();
      out->hasSeed = true;
    } else if (key == "lod") {
      const int maxLod = ctrl->GetMaxLOD();
      // The sign test comes first here, so ReadInt runs only with a valid range.
      if (maxLod < 0 || !ReadInt(v, 0, maxLod, &out->lod)) {
        return r.Fail(at, maxLod < 0 ? std::string("the definition has no level of detail")
                                     : "must be a level from 0 to " + std::to_string(maxLod));
      }
      out->hasLod = true;
    } else if (key == "steps") {
      if (!v.IsArray()) return r.Fail(at, "must be an array of steps");
      for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        ScriptStep step;
        if (!ReadStep(r, v[i], at + "/" + std::to_string(i), ctrl, &step)) return false;
        out->steps.push_back(std::move(step));
      }
    } else {
      return r.Fail(at,
                    "unknown key (a script takes \"frames\", \"dt\", \"seed\", \"lod\" and "
                    "\"steps\"; keys starting with _ are notes)");
    }
  }
  // Apply stops at the first step that lies ahead, so it relies on ascending frames. The sort has
  // to be stable: when two steps name frame 30, the later one in the file must still be applied
  // last and win.
  std::stable_sort(out->steps.begin(), out->steps.end(),
                   [](const ScriptStep& a, const ScriptStep& b) { return a.frame < b.frame; });
  return true;
}

// Takes a snapshot of the current value as the start of a ramp. A missing instance gives the
// default ParamValue, a float of 0.
ParamValue ScriptPlayer::Get(unsigned index) const {
  ParamValue v;
  const pelm::ParameterInst* inst = ctrl_->GetParameterInst(index);
  if (inst == nullptr) return v;
  v.type = inst->type;
  v.i = inst->i;
  for (int k = 0; k < 4; ++k) v.f[k] = inst->f[k];
  return v;
}

// Selects the SetParameter overload by the value's own type. The int case must pass `i`, because
// the readers leave `f` at zero for int parameters.
void ScriptPlayer::Set(unsigned index, const ParamValue& v) {
  switch (v.type) {
    case pelm::ParamType::Int:
      ctrl_->SetParameter(index, v.i);
      break;
    case pelm::ParamType::Float:
      ctrl_->SetParameter(index, v.f[0]);
      break;
    case pelm::ParamType::Vec3:
      ctrl_->SetParameter(index, v.f[0], v.f[1], v.f[2]);
      break;
    case pelm::ParamType::Vec4:
      ctrl_->SetParameter(index, v.f[0], v.f[1], v.f[2], v.f[3]);
      break;
  }
}

// A ramp begun in this call is added after the loop over running ramps, so it first moves on the
// next frame. A float going from 0 to 10 over 4 frames, started at frame 20, is 2.5 at frame 21, 5
// at 22 and 10 at 24, where it is removed.
void ScriptPlayer::Apply(int frame) {
  // Running ramps first, so that a step of this frame overrides them.
  for (size_t k = 0; k < ramps_.size();) {
    Running& r = ramps_[k];
    // In double: the difference of two large finite floats overflows a float.
    const double t =
        r.frames > 0
            ? std::min(1.0, static_cast<double>(frame - r.start) / static_cast<double>(r.frames))
            : 1.0;
    // Starts as a copy of the target to inherit its type; the interpolated components then
    // overwrite the numbers.
    ParamValue v = r.to;
    if (v.type == pelm::ParamType::Int) {
      // Computed in double because the difference of two int32 values can overflow. It rounds to
      // the nearest integer: 0 to 3 over 4 frames gives 1, 2, 2, 3.
      v.i = static_cast<int32_t>(
          std::lround(r.from.i + (r.to.i - static_cast<double>(r.from.i)) * t));
    } else {
      for (int c = 0; c < 4; ++c) {
        const double from = r.from.f[c];
        v.f[c] = static_cast<float>(from + (static_cast<double>(r.to.f[c]) - from) * t);
      }
    }
    Set(r.index, v);
    // The end value has been set by now, so the ramp can go. Erasing moves the next ramp into slot
    // k, which is why k advances only in the other branch.
    if (t >= 1.0) {
      ramps_.erase(ramps_.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      ++k;
    }
  }
  // Keeps at most one running ramp per parameter. Without it an older ramp would overwrite a newer
  // set or ramp on the following frames.
  auto cancel = [this](unsigned index) {
    ramps_.erase(std::remove_if(ramps_.begin(), ramps_.end(),
                                [index](const Running& r) { return r.index == index; }),
                 ramps_.end());
  };
  // `next_` persists between calls, so each step is applied once. The <= also picks up steps whose
  // frame was skipped, applying them now.
  while (next_ < script_.steps.size() && script_.steps[next_].frame <= frame) {
    const ScriptStep& s = script_.steps[next_++];
    for (const ParamSet& set : s.sets) {
      cancel(set.index);
      Set(set.index, set.value);
    }
    for (const ParamRamp& ramp : s.ramps) {
      cancel(ramp.index);
      if (ramp.frames == 0) {
        Set(ramp.index, ramp.to);
      } else {
        // The start value is read here, after this step's sets, so a step that sets a parameter to
        // 0 and ramps it to 5 starts from 0. Time counts from the `frame` of this call, not from
        // the step's own frame.
        ramps_.push_back(Running{ramp.index, Get(ramp.index), ramp.to, frame, ramp.frames});
      }
    }
    for (const std::string& m : s.messages) {
      // A refused message is reported on stderr and dropped; the rest of the step still applies.
      if (!ctrl_->PostMessage(m.c_str())) {
        std::fprintf(stderr,
                     "animctrl-run: frame %d: message \"%s\" refused: the controller already "
                     "holds 256 other messages in this update\n",
                     static_cast<int>(frame), m.c_str());
      }
    }
    if (s.hasLod) ctrl_->SetLOD(s.lod);
    if (s.hasPosition || s.hasRotation) {
      pelm::KVec3 pos;
      pelm::KQuaternion rot;
      // SetWorldTransform takes position and rotation together, so the current pair is read first
      // and the part the step does not give is kept.
      ctrl_->GetWorldTransform(&pos, &rot);
      if (s.hasPosition) pos = s.position;
      if (s.hasRotation) rot = s.rotation;
      ctrl_->SetWorldTransform(pos, rot);
    }
  }
}

}  // namespace animrun
