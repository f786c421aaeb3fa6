// The per-frame steps of a run: sampling the controller after an update,
// counting states and events, the frame's JSON line and the page's frame.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "anim/event_view.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "graph/blend_tree_graph_state.h"
#include "graph/transition_blend_action.h"
#include "inspect.h"
#include "play.h"
#include "sm/simple_sm_state.h"

namespace animrun {
namespace {

// The name of node `id` in the graph of state `s`, or "".
std::string NodeName(pelm::SMState* s, uint32_t id) {
  // The cast gives null for a null definition or one that is not a blend tree graph, and the name
  // is then empty.
  auto* graph = s != nullptr ? dynamic_cast<pelm::BlendTreeGraphDef*>(s->GetDef()) : nullptr;
  if (graph == nullptr || graph->GetRoot() == nullptr) return "";
  auto it = graph->GetRoot()->registry.find(id);
  return it != graph->GetRoot()->registry.end() && it->second != nullptr
             ? CleanUtf8(it->second->name)
             : "";
}

// Types other than the two vectors count as one value wide. WriteParamValue, BeginRecording and
// RecordPageFrame all depend on this width, so a new vector type has to be added here.
int ParamWidth(pelm::ParamType t) {
  switch (t) {
    case pelm::ParamType::Vec3:
      return 3;
    case pelm::ParamType::Vec4:
      return 4;
    default:
      return 1;
  }
}

// Int and Float become plain numbers; other types become an array, so a Vec3 is written as three
// numbers in brackets.
void WriteParamValue(JsonWriter& w, const pelm::ParameterInst& p) {
  switch (p.type) {
    case pelm::ParamType::Int:
      w.Int(p.i);
      break;
    case pelm::ParamType::Float:
      WriteNumber(w, p.f[0]);
      break;
    default:
      w.StartArray();
      for (int k = 0; k < ParamWidth(p.type); ++k) WriteNumber(w, p.f[k]);
      w.EndArray();
      break;
  }
}

std::string StateName(pelm::SMState* s) {
  // Building a std::string from a null pointer is undefined, hence the fallback to an empty name.
  return CleanUtf8(s->GetName() != nullptr ? s->GetName() : "");
}

void WriteStateJson(JsonWriter& w, const FrameSample& s) {
  if (s.state == nullptr) {
    w.Null();
    return;
  }
  w.StartObject();
  w.Key("id");
  w.Uint(s.stateId);
  w.Key("name");
  const std::string name = StateName(s.state);
  w.String(name.c_str());
  w.EndObject();
}

// "transition": the top-level transition running into the current state
// ({"blend", "elapsed", "duration"}, seconds) or null; "waiting": the ID of a
// top-level transition waiting for a sync marker, or null.
void WriteTransitionJson(JsonWriter& w, pelm::AnimCtrl* ctrl) {
  // For a state that is not a blend tree graph the cast gives null; the transition is then null
  // and the list of machines empty, but the keys are still written.
  auto* graph = dynamic_cast<pelm::BlendTreeGraphState*>(ctrl->GetCurrentState());
  const pelm::TranstionBlendAction* a =
      graph != nullptr ? graph->GetActiveTranstionBlend() : nullptr;
  w.Key("transition");
  // An action that has finished but is still attached to the state is reported as null, like no
  // transition.
  if (a != nullptr && !a->finished) {
    w.StartObject();
    w.Key("blend");
    w.String(a->inertial ? "inertial" : "crossfade");
    w.Key("elapsed");
    WriteNumber(w, a->elapsed);
    w.Key("duration");
    WriteNumber(w, a->duration);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("waiting");
  if (const pelm::TransitionDef* t = ctrl->GetWaitingTransition()) {
    w.Uint(t->id);
  } else {
    w.Null();
  }
  // The embedded machines evaluated this frame: current state, running
  // transition and a transition waiting for a sync marker.
  w.Key("machines");
  w.StartArray();
  const pelm::BlendTreeState* root = graph != nullptr ? graph->GetBT() : nullptr;
  std::vector<uint32_t> seen;
  for (size_t i = 0; root != nullptr && i < root->activeNodes.size(); ++i) {
    const uint32_t id = root->activeNodes[i];
    auto* sm = dynamic_cast<pelm::SimpleSMState*>(root->Find(id));
    // Active nodes that are not state machines are skipped. An ID may occur more than once in the
    // active list, and `seen` keeps each machine to one entry.
    if (sm == nullptr || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    w.StartObject();
    w.Key("node");
    w.Uint(id);
    w.Key("state");
    w.Uint(sm->currentState);
    w.Key("transition");
    if (sm->inTransition) {
      w.StartObject();
      w.Key("id");
      w.Uint(sm->activeTransition);
      w.Key("blend");
      w.String(sm->inertial ? "inertial" : "crossfade");
      w.Key("elapsed");
      // This counter runs in milliseconds; dividing by 1000 gives seconds as for the top-level
      // transition, so 250 is written as 0.25.
      WriteNumber(w, sm->elapsed / 1000.0f);
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("waiting");
    if (sm->waiting) {
      w.Uint(sm->waitingTransition);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
}

// Writes the delta of this frame alone; the running sum is kept only for the page, in PageTrack.
void WriteRootMotionJson(JsonWriter& w, const FrameSample& s) {
  w.StartObject();
  w.Key("position");
  w.StartArray();
  WriteNumber(w, s.dPos.x);
  WriteNumber(w, s.dPos.y);
  WriteNumber(w, s.dPos.z);
  w.EndArray();
  w.Key("rotation");
  w.StartArray();
  WriteNumber(w, s.dRot.x);
  WriteNumber(w, s.dRot.y);
  WriteNumber(w, s.dRot.z);
  WriteNumber(w, s.dRot.w);
  w.EndArray();
  w.EndObject();
}

// Local space: translation, rotation (x, y, z, w) and scale per bone; null
// where the pose has no data for the bone, null for a frame without a pose.
void WritePoseJson(JsonWriter& w, const FrameSample& s) {
  if (!s.havePose) {
    w.Null();
    return;
  }
  w.StartArray();
  for (const pelm::BoneData& b : s.pose) {
    if (!b.valid) {
      // The null holds the bone's place, so an array index remains a bone index.
      w.Null();
      continue;
    }
    w.StartArray();
    WriteNumber(w, b.position.x);
    WriteNumber(w, b.position.y);
    WriteNumber(w, b.position.z);
    WriteNumber(w, b.rotation.x);
    WriteNumber(w, b.rotation.y);
    WriteNumber(w, b.rotation.z);
    WriteNumber(w, b.rotation.w);
    WriteNumber(w, b.scale);
    w.EndArray();
  }
  w.EndArray();
}

// Root motion summed in the character's own frame: the delta moves the
// character along its accumulated heading, then turns it.
void AccumulateRootMotion(const pelm::KVec3& dPos, const pelm::KQuaternion& dRot,
                          PageTrack* track) {
  const pelm::KQuaternion& heading = track->heading;
  pelm::KVec3& travelled = track->travelled;
  // The old heading is copied out because it must turn the position before the rotation is added.
  // The t terms are twice the cross product of heading and delta, the usual short form of rotating
  // a vector by a unit quaternion. With a heading of 90 degrees about y (0, 0.7071, 0, 0.7071) and
  // a delta of (0, 0, 1), tx is 1.4142, and travelled gains 1 in x and 0 in z.
  const float qx = heading.x, qy = heading.y, qz = heading.z, qw = heading.w;
  const float tx = 2.0f * (qy * dPos.z - qz * dPos.y);
  const float ty = 2.0f * (qz * dPos.x - qx * dPos.z);
  const float tz = 2.0f * (qx * dPos.y - qy * dPos.x);
  travelled.x += dPos.x + qw * tx + (qy * tz - qz * ty);
  travelled.y += dPos.y + qw * ty + (qz * tx - qx * tz);
  travelled.z += dPos.z + qw * tz + (qx * ty - qy * tx);
  // The product is heading times delta, in that order, which applies the turn in the character's
  // own frame; swapping the factors would apply it about the fixed axes.
  const pelm::KQuaternion h{
      qw * dRot.x + qx * dRot.w + qy * dRot.z - qz * dRot.y,
      qw * dRot.y - qx * dRot.z + qy * dRot.w + qz * dRot.x,
      qw * dRot.z + qx * dRot.y - qy * dRot.x + qz * dRot.w,
      qw * dRot.w - qx * dRot.x - qy * dRot.y - qz * dRot.z,
  };
  const float n = std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z + h.w * h.w);
  // Normalising stops rounding errors from building up over a long run and keeps the heading a
  // unit quaternion, as the rotation above requires. If the product is close to zero or not
  // finite, for instance from an all-zero delta rotation, the previous heading stays.
  if (n > 1e-6f && std::isfinite(n)) track->heading = {h.x / n, h.y / n, h.z / n, h.w / n};
}

// Model-space positions of the frame's pose (the previous ones stand where
// there is no pose) and the '1'/'0' validity string of the bones.
std::string UpdateModelPositions(const FrameSample& s, pelm::AnimCtrl* ctrl, PageTrack* track) {
  // SampleFrame sizes the pose even when none was read, so a frame without a pose still yields one
  // '0' per bone. The track must come from BindPoseTrack on the same controller, or the indices
  // below would run past its arrays.
  const int bones = static_cast<int>(s.pose.size());
  std::string valid(static_cast<size_t>(bones), '0');
  if (!s.havePose) return valid;
  for (int b = 0; b < bones; ++b) {
    pelm::KVec3 p;
    pelm::KQuaternion q;
    pelm::GetJointModelTransform(b, s.pose.data(), ctrl, &p, &q);
    track->model[static_cast<size_t>(b) * 3 + 0] = p.x;
    track->model[static_cast<size_t>(b) * 3 + 1] = p.y;
    track->model[static_cast<size_t>(b) * 3 + 2] = p.z;
    float* r = &track->rotation[static_cast<size_t>(b) * 4];
    r[0] = q.x;
    r[1] = q.y;
    r[2] = q.z;
    r[3] = q.w;
    // The position and rotation are stored for bones without data too; this flag is what tells
    // them apart.
    valid[static_cast<size_t>(b)] = s.pose[static_cast<size_t>(b)].valid ? '1' : '0';
  }
  return valid;
}

// The node fields are filled only for transitions of embedded machines; other events keep the
// defaults of PageEvent. Node names are looked up in the state that is current after the update.
void RecordPageEvents(const FrameSample& s, const EventRecorder& recorder, Recording* rec) {
  for (size_t i = 0; i < recorder.Count(); ++i) {
    const CapturedEvent& e = recorder.Events()[i];
    PageEvent pe;
    pe.frame = s.frame;
    pe.type = e.type;
    pe.label = EventLabel(e);
    const animctrl::EventView view = animctrl::DecodeEvent(e.type, &e.record);
    if (view.kind == animctrl::EventKind::StateMachineTransition) {
      pe.node = view.transition.node;
      pe.nodeName = NodeName(s.state, pe.node);
      pe.from = CleanUtf8(std::string(view.transition.fromName));
      pe.to = CleanUtf8(std::string(view.transition.toName));
    }
    rec->events.push_back(pe);
  }
}

}  // namespace

std::string StateLabel(pelm::SMState* s) {
  if (s == nullptr) return "(none)";
  const char* name = s->GetName();
  std::string label = std::to_string(s->GetID());
  // A state with ID 3 named Walk gives 3 "Walk"; without a name the label is just 3.
  if (name != nullptr && *name != '\0') label += " \"" + CleanUtf8(name) + "\"";
  return label;
}

// The result is in parameter order, and WriteFrameJson and BeginRecording use the position in it
// as the parameter's index. An unnamed third parameter becomes "#2".
std::vector<std::string> ParameterNames(pelm::AnimCtrl* ctrl) {
  const size_t count = ctrl->GetParameterCount();
  std::vector<std::string> names(count);
  for (size_t i = 0; i < count; ++i) {
    const char* n = ctrl->GetParameterName(static_cast<unsigned>(i));
    names[i] = n != nullptr && *n != '\0' ? CleanUtf8(n) : "#" + std::to_string(i);
  }
  return names;
}

// Must run after the frame's update and before the next. The sample is reused from frame to frame,
// which saves allocations, and its state pointer still belongs to the controller.
void SampleFrame(pelm::AnimCtrl* ctrl, int frame, bool wantPose, FrameSample* s) {
  s->frame = frame;
  s->state = ctrl->GetCurrentState();
  s->stateId = s->state != nullptr ? s->state->GetID() : 0;
  // The list call receives only a pointer, so the buffer is sized from the count first. Clamping
  // at 0 keeps a negative count from turning into a huge size.
  s->active.resize(static_cast<size_t>(std::max(0, ctrl->GetActiveNodeCount())));
  if (!s->active.empty()) ctrl->GetActiveNodeList(s->active.data());
  ctrl->GetTrajectoryDelta(1.0f, &s->dPos, &s->dRot);
  const int bones = ctrl->GetBoneCount();
  s->pose.resize(static_cast<size_t>(std::max(0, bones)));
  // The pose is requested only when wanted and when there are bones. If this ends up false, the
  // vector may still hold data from an earlier frame, so readers must test havePose first.
  s->havePose = wantPose && bones > 0 && ctrl->GetFinalPose(s->pose.data());
}

// Works by comparing each frame with the one before. For the state IDs 3, 3, 5, 3, state 3 ends
// with three frames and two entries, state 5 with one of each, and switches are noted at frames 2
// and 3.
void TrackFrame(const FrameSample& s, const EventRecorder& recorder, RunStats* stats) {
  const std::string label = StateLabel(s.state);
  if (s.state != nullptr) {
    auto v = std::find_if(stats->visits.begin(), stats->visits.end(),
                          [&s](const StateVisit& sv) { return sv.id == s.stateId; });
    if (v == stats->visits.end()) {
      stats->visits.push_back(StateVisit{s.stateId, label, 0, 0});
      // Adding the visit may move the vector's storage, so the iterator is taken again.
      v = stats->visits.end() - 1;
    }
    ++v->frames;
    // Only IDs are compared, so a state that is left and entered again within one update does not
    // count as a new entry.
    if (!stats->hadState || s.stateId != stats->lastState) ++v->entries;
  }
  // Losing the state counts as a switch to "(none)", but gaining one after a frame without does
  // not, so the first frame adds no switch.
  if (stats->hadState && (s.state == nullptr || s.stateId != stats->lastState)) {
    stats->switches.push_back(StateSwitch{s.frame, stats->lastStateLabel, label});
  }
  // Updated only now because both tests above need the previous frame's values.
  stats->hadState = s.state != nullptr;
  stats->lastState = s.stateId;
  stats->lastStateLabel = label;
  for (size_t i = 0; i < recorder.Count(); ++i) ++stats->eventsByType[recorder.Events()[i].type];
}

void WriteFrameJson(JsonWriter& w, const FrameSample& s, pelm::AnimCtrl* ctrl, double dt,
                    const std::vector<std::string>& paramNames, const EventRecorder& recorder,
                    bool poses) {
  w.SetMaxDecimalPlaces(6);
  w.StartObject();
  w.Key("frame");
  w.Int(s.frame);
  w.Key("time_ms");
  // The sample is taken after the update, so the time is that of the frame's end: at 33.33 ms per
  // frame, frame 0 is at 33.33 and frame 2 at 100.
  WriteNumber(w, (s.frame + 1) * dt);
  w.Key("state");
  WriteStateJson(w, s);
  w.Key("lod");
  w.Int(ctrl->GetLOD());
  w.Key("params");
  w.StartObject();
  for (size_t i = 0; i < paramNames.size(); ++i) {
    w.Key(paramNames[i].c_str());
    WriteParamValue(w, *ctrl->GetParameterInst(static_cast<unsigned>(i)));
  }
  w.EndObject();
  w.Key("active");
  w.StartArray();
  for (unsigned id : s.active) w.Uint(id);
  w.EndArray();
  WriteTransitionJson(w, ctrl);
  w.Key("root_motion");
  WriteRootMotionJson(w, s);
  w.Key("events");
  w.StartArray();
  for (size_t i = 0; i < recorder.Count(); ++i) WriteEventJson(w, recorder.Events()[i]);
  w.EndArray();
  // Without poses the key is absent; with them, a frame that has no pose writes null.
  if (poses) {
    w.Key("pose");
    WritePoseJson(w, s);
  }
  w.EndObject();
}

// Called once before the first frame; the bone order and parameter widths set here determine how
// the flat arrays filled by RecordPageFrame are divided up.
void BeginRecording(pelm::AnimCtrl* ctrl, const std::string& title, const std::string& script,
                    const RunSettings& settings, const std::vector<std::string>& paramNames,
                    Recording* rec) {
  rec->title = title;
  rec->script = script;
  rec->dt = settings.dt;
  rec->frames = settings.frames;
  const int bones = ctrl->GetBoneCount();
  const auto& boneMap = ctrl->GetBoneMap();
  for (int b = 0; b < bones; ++b) {
    PageBone pb;
    auto it = boneMap.find(b);
    if (it != boneMap.end() && it->second != nullptr) {
      pb.name = CleanUtf8(std::string(it->second->name));
      pb.parent = it->second->parent;
    }
    // A bone missing from the map is added with default values, so that list positions still equal
    // bone indices.
    rec->bones.push_back(pb);
  }
  rec->paramNames = paramNames;
  for (size_t i = 0; i < paramNames.size(); ++i) {
    const pelm::ParameterInst* p = ctrl->GetParameterInst(static_cast<unsigned>(i));
    rec->paramWidths.push_back(p != nullptr ? ParamWidth(p->type) : 1);
  }
  // Three floats per bone and frame: 300 frames of 60 bones reserve 54,000, which spares repeated
  // copying as the run grows.
  rec->positions.reserve(static_cast<size_t>(settings.frames) * static_cast<size_t>(bones) * 3);
}

PageTrack BindPoseTrack(pelm::AnimCtrl* ctrl) {
  const int bones = ctrl->GetBoneCount();
  PageTrack track;
  track.model.assign(static_cast<size_t>(std::max(0, bones)) * 3, 0.0f);
  track.rotation.assign(static_cast<size_t>(std::max(0, bones)) * 4, 0.0f);
  // Sets w of each quaternion, turning the zeros into identity rotations.
  for (size_t b = 0; b < track.rotation.size(); b += 4) track.rotation[b + 3] = 1.0f;
  for (int b = 0; b < bones; ++b) {
    const animctrl::BoneInfo* info = ctrl->GetBoneInfo(b);
    if (info == nullptr) continue;
    // Row 3 of the matrix holds the translation. Bones without info stay at the origin, and the
    // bind rotation is not read.
    for (int k = 0; k < 3; ++k) track.model[static_cast<size_t>(b) * 3 + k] = info->matrix[3][k];
  }
  return track;
}

void RecordPageFrame(const FrameSample& s, pelm::AnimCtrl* ctrl, const EventRecorder& recorder,
                     PageTrack* track, Recording* rec) {
  const std::string valid = UpdateModelPositions(s, ctrl, track);
  // Each frame adds the same number of values, pose or not, so an offset can be computed: with 60
  // bones, bone 5 of frame 2 starts at (2 * 60 + 5) * 3 = 375. The rotations follow the same
  // scheme with four values per bone.
  rec->positions.insert(rec->positions.end(), track->model.begin(), track->model.end());
  rec->rotations.insert(rec->rotations.end(), track->rotation.begin(), track->rotation.end());
  // The graph text is set by RunPlay after BeginRecording; when it is empty, no views are recorded
  // at all.
  if (!rec->graph.empty()) {
    rapidjson::StringBuffer view;
    JsonWriter vw(view);
    vw.SetMaxDecimalPlaces(4);
    WriteFrameInspection(vw, ctrl);
    rec->views.emplace_back(view.GetString(), view.GetSize());
  }
  rec->valid.push_back(valid);
  // A frame without a state still adds an entry, with ID 0 and no name, to keep the list in step
  // with the frames.
  rec->states.push_back(s.stateId);
  if (s.state != nullptr) rec->stateNames[s.stateId] = StateName(s.state);
  for (size_t i = 0; i < rec->paramWidths.size(); ++i) {
    const pelm::ParameterInst* p = ctrl->GetParameterInst(static_cast<unsigned>(i));
    for (int k = 0; k < rec->paramWidths[i]; ++k) {
      // Values of all parameters go into one float list, so integers are converted; the recorded
      // widths tell where each parameter begins.
      rec->paramValues.push_back(p->type == pelm::ParamType::Int ? static_cast<float>(p->i)
                                                                 : p->f[k]);
    }
  }
  rec->lod.push_back(ctrl->GetLOD());
  rec->activeNodes.push_back(static_cast<int>(s.active.size()));
  // Added before the push, so the position stored for a frame includes that frame's own motion.
  AccumulateRootMotion(s.dPos, s.dRot, track);
  rec->rootMotion.push_back(track->travelled.x);
  rec->rootMotion.push_back(track->travelled.y);
  rec->rootMotion.push_back(track->travelled.z);
  RecordPageEvents(s, recorder, rec);
}

}  // namespace animrun
