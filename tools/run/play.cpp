// `animctrl-run play` and `show`: creates a controller, drives it frame by
// frame (optionally from a script), writes one JSON line per frame, records
// the page and closes with a summary.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/event_view.h"
#include "events.h"
#include "graph/blend_tree.h"
#include "graph/blend_tree_graph_def.h"
#include "html.h"
#include "runner.h"
#include "script.h"

namespace animrun {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultFrames = 300;
constexpr double kDefaultDt = 1000.0 / 30.0;
constexpr int kMaxFrames = 10000000;
// Bone positions the page may hold (frames x bones); about 60 MB of text.
constexpr int64_t kMaxPageSamples = 5000000;

// A progress bar on stderr for runs that take a while; only on a terminal.
class Progress {
 public:
  Progress(bool enabled, int total) : enabled_(enabled), total_(total), start_(Clock::now()) {}
  void Tick(int done) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::milliseconds(300)) return;
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    constexpr int kWidth = 30;
    const double part = total_ > 0 ? static_cast<double>(done) / total_ : 1.0;
    const int fill = static_cast<int>(part * kWidth);
    std::string bar(static_cast<size_t>(fill), '=');
    if (fill < kWidth) bar += '>';
    bar.resize(kWidth, ' ');
    std::fprintf(stderr, "\r  playing [%s] %3d%%  %d/%d frames", bar.c_str(),
                 static_cast<int>(part * 100.0), done, total_);
    std::fflush(stderr);
  }
  void Done() {
    if (drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
  }

 private:
  bool enabled_;
  int total_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool drawn_ = false;
};

struct MachineDeleter {
  void operator()(pelm::HSM* m) const { pelm::HSMManager::DestroyMachine(m); }
};

struct StateVisit {
  uint32_t id = 0;
  std::string name;
  int frames = 0;
  int entries = 0;
};

struct Switch {
  int frame;
  std::string from;
  std::string to;
};

std::string StateLabel(pelm::SMState* s) {
  if (s == nullptr) return "(none)";
  const char* name = s->GetName();
  std::string label = std::to_string(s->GetID());
  if (name != nullptr && *name != '\0') label += " \"" + CleanUtf8(name) + "\"";
  return label;
}

// The name of node `id` in the graph of state `s`, or "".
std::string NodeName(pelm::SMState* s, uint32_t id) {
  auto* graph = s != nullptr ? dynamic_cast<pelm::BlendTreeGraphDef*>(s->GetDef()) : nullptr;
  if (graph == nullptr || graph->GetRoot() == nullptr) return "";
  auto it = graph->GetRoot()->registry.find(id);
  return it != graph->GetRoot()->registry.end() && it->second != nullptr
             ? CleanUtf8(it->second->name)
             : "";
}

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

// Fails with a message on stderr; returns the bad-input status.
int Refuse(const std::string& message) {
  std::fprintf(stderr, "animctrl-run: %s\n", message.c_str());
  return kExitBadInput;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int RunPlay(const PlayOptions& o) {
  LoadedDefinition ld;
  std::string error;
  if (!LoadDefinition(o.definition, o.root, &ld, &error)) return Refuse(error);
  if (!ld.findings.empty()) {
    std::fprintf(stderr,
                 "animctrl-run: note: loading %s reported %zu finding%s; `animctrl-run check %s` "
                 "lists them\n",
                 ld.file.c_str(), ld.findings.size(), ld.findings.size() == 1 ? "" : "s",
                 ld.file.c_str());
  }
  std::unique_ptr<pelm::HSM, MachineDeleter> machine(ld.manager->CreateMachine(ld.key));
  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(machine.get());
  if (ctrl == nullptr) return Refuse(ld.file + ": no controller could be created from it");

  Script script;
  if (!o.script.empty()) {
    std::string text;
    if (!ReadWholeFile(o.script, &text, &error)) return Refuse(error);
    if (!ParseScript(text, ctrl, &script, &error)) return Refuse(o.script + ":" + error);
  }
  const int frames = o.frames > 0 ? o.frames : (script.frames > 0 ? script.frames : kDefaultFrames);
  const double dt = o.dt > 0.0 ? o.dt : (script.dt > 0.0 ? script.dt : kDefaultDt);
  if (frames > kMaxFrames) {
    return Refuse("at most " + std::to_string(kMaxFrames) + " frames can be played");
  }
  const int maxLod = ctrl->GetMaxLOD();
  int lod = -1;
  if (o.lod >= 0) {
    if (o.lod > maxLod) {
      return Refuse("--lod " + std::to_string(o.lod) + ": " + ld.file +
                    (maxLod < 0 ? std::string(" has no level of detail")
                                : " has levels 0 to " + std::to_string(maxLod)));
    }
    lod = o.lod;
  } else if (script.hasLod) {
    lod = script.lod;
  }
  const int bones = ctrl->GetBoneCount();
  const bool page = !o.html.empty();
  if (page && static_cast<int64_t>(frames) * std::max(bones, 1) > kMaxPageSamples) {
    return Refuse("the page can hold at most " + std::to_string(kMaxPageSamples) +
                  " bone positions: play at most " +
                  std::to_string(kMaxPageSamples / std::max(bones, 1)) + " frames of this " +
                  std::to_string(bones) + "-bone skeleton with --html");
  }

  FILE* out = nullptr;
  bool closeOut = false;
  if (o.out == "-") {
    out = stdout;
  } else if (!o.out.empty()) {
    out = std::fopen(o.out.c_str(), "w");
    if (out == nullptr) return Refuse("cannot write " + o.out + ": " + std::strerror(errno));
    closeOut = true;
  }
  // The summary goes where the frames do not.
  FILE* human = o.out == "-" ? stderr : stdout;

  EventRecorder recorder;
  ctrl->Subscribe(&recorder, -1);
  if (o.hasSeed) {
    ctrl->SetSeed(o.seed);
  } else if (script.hasSeed) {
    ctrl->SetSeed(script.seed);
  }
  ctrl->Start();
  if (lod >= 0) ctrl->SetLOD(lod);

  // Parameters, as they are written per frame.
  const size_t paramCount = ctrl->GetParameterCount();
  std::vector<std::string> paramNames(paramCount);
  for (size_t i = 0; i < paramCount; ++i) {
    const char* n = ctrl->GetParameterName(static_cast<unsigned>(i));
    paramNames[i] = n != nullptr && *n != '\0' ? CleanUtf8(n) : "#" + std::to_string(i);
  }

  Recording rec;
  if (page) {
    rec.title = ld.file;
    rec.script = o.script;
    rec.dt = dt;
    rec.frames = frames;
    const auto& boneMap = ctrl->GetBoneMap();
    for (int b = 0; b < bones; ++b) {
      PageBone pb;
      auto it = boneMap.find(b);
      if (it != boneMap.end() && it->second != nullptr) {
        pb.name = CleanUtf8(std::string(it->second->name));
        pb.parent = it->second->parent;
      }
      rec.bones.push_back(pb);
    }
    rec.paramNames = paramNames;
    for (size_t i = 0; i < paramCount; ++i) {
      const pelm::ParameterInst* p = ctrl->GetParameterInst(static_cast<unsigned>(i));
      rec.paramWidths.push_back(p != nullptr ? ParamWidth(p->type) : 1);
    }
    rec.positions.reserve(static_cast<size_t>(frames) * static_cast<size_t>(bones) * 3);
  }

  // The bind pose stands in for frames without a final pose.
  std::vector<float> model(static_cast<size_t>(bones) * 3, 0.0f);
  for (int b = 0; b < bones; ++b) {
    const animctrl::BoneInfo* info = ctrl->GetBoneInfo(b);
    if (info == nullptr) continue;
    for (int k = 0; k < 3; ++k) model[static_cast<size_t>(b) * 3 + k] = info->matrix[3][k];
  }
  std::vector<pelm::BoneData> pose(static_cast<size_t>(bones));
  std::vector<unsigned> active;
  std::vector<double> updateMicros;
  updateMicros.reserve(static_cast<size_t>(frames));
  std::vector<StateVisit> visits;
  std::vector<Switch> switches;
  std::map<int, size_t> eventsByType;
  pelm::KVec3 travelled;
  pelm::KQuaternion heading;
  uint32_t lastState = 0;
  bool hadState = false;
  std::string lastStateLabel;
  size_t linesWritten = 0;

  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  ScriptPlayer player(script, ctrl);
  Progress progress(!o.quiet && isatty(STDERR_FILENO) != 0, frames);
  const Clock::time_point runStart = Clock::now();

  for (int f = 0; f < frames; ++f) {
    player.Apply(f);
    recorder.Clear();
    const Clock::time_point t0 = Clock::now();
    ctrl->Update(static_cast<float>(dt), true);
    const Clock::time_point t1 = Clock::now();
    updateMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

    pelm::SMState* state = ctrl->GetCurrentState();
    const uint32_t stateId = state != nullptr ? state->GetID() : 0;
    const std::string label = StateLabel(state);
    if (state != nullptr) {
      auto v = std::find_if(visits.begin(), visits.end(),
                            [stateId](const StateVisit& s) { return s.id == stateId; });
      if (v == visits.end()) {
        visits.push_back(StateVisit{stateId, label, 0, 0});
        v = visits.end() - 1;
      }
      ++v->frames;
      if (!hadState || stateId != lastState) ++v->entries;
    }
    if (hadState && (state == nullptr || stateId != lastState)) {
      switches.push_back(Switch{f, lastStateLabel, label});
    }
    hadState = state != nullptr;
    lastState = stateId;
    lastStateLabel = label;

    active.resize(static_cast<size_t>(std::max(0, ctrl->GetActiveNodeCount())));
    if (!active.empty()) ctrl->GetActiveNodeList(active.data());
    pelm::KVec3 dPos;
    pelm::KQuaternion dRot;
    ctrl->GetTrajectoryDelta(1.0f, &dPos, &dRot);
    const bool havePose = (o.poses || page) && bones > 0 && ctrl->GetFinalPose(pose.data());
    for (size_t i = 0; i < recorder.Count(); ++i) ++eventsByType[recorder.Events()[i].type];

    if (out != nullptr) {
      sb.Clear();
      w.Reset(sb);
      w.SetMaxDecimalPlaces(6);
      w.StartObject();
      w.Key("frame");
      w.Int(f);
      w.Key("time_ms");
      WriteNumber(w, (f + 1) * dt);
      w.Key("state");
      if (state != nullptr) {
        w.StartObject();
        w.Key("id");
        w.Uint(stateId);
        w.Key("name");
        const std::string name = CleanUtf8(state->GetName() != nullptr ? state->GetName() : "");
        w.String(name.c_str());
        w.EndObject();
      } else {
        w.Null();
      }
      w.Key("lod");
      w.Int(ctrl->GetLOD());
      w.Key("params");
      w.StartObject();
      for (size_t i = 0; i < paramCount; ++i) {
        w.Key(paramNames[i].c_str());
        WriteParamValue(w, *ctrl->GetParameterInst(static_cast<unsigned>(i)));
      }
      w.EndObject();
      w.Key("active");
      w.StartArray();
      for (unsigned id : active) w.Uint(id);
      w.EndArray();
      w.Key("root_motion");
      w.StartObject();
      w.Key("position");
      w.StartArray();
      WriteNumber(w, dPos.x);
      WriteNumber(w, dPos.y);
      WriteNumber(w, dPos.z);
      w.EndArray();
      w.Key("rotation");
      w.StartArray();
      WriteNumber(w, dRot.x);
      WriteNumber(w, dRot.y);
      WriteNumber(w, dRot.z);
      WriteNumber(w, dRot.w);
      w.EndArray();
      w.EndObject();
      w.Key("events");
      w.StartArray();
      for (size_t i = 0; i < recorder.Count(); ++i) WriteEventJson(w, recorder.Events()[i]);
      w.EndArray();
      if (o.poses) {
        // Local space: translation, rotation (x, y, z, w) and scale per
        // bone; null where the pose has no data for the bone.
        w.Key("pose");
        if (havePose) {
          w.StartArray();
          for (const pelm::BoneData& b : pose) {
            if (!b.valid) {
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
        } else {
          w.Null();
        }
      }
      w.EndObject();
      std::fwrite(sb.GetString(), 1, sb.GetSize(), out);
      std::fputc('\n', out);
      ++linesWritten;
    }

    if (page) {
      std::string valid(static_cast<size_t>(bones), '0');
      if (havePose) {
        for (int b = 0; b < bones; ++b) {
          pelm::KVec3 p;
          pelm::KQuaternion q;
          pelm::GetJointModelTransform(b, pose.data(), ctrl, &p, &q);
          model[static_cast<size_t>(b) * 3 + 0] = p.x;
          model[static_cast<size_t>(b) * 3 + 1] = p.y;
          model[static_cast<size_t>(b) * 3 + 2] = p.z;
          valid[static_cast<size_t>(b)] = pose[static_cast<size_t>(b)].valid ? '1' : '0';
        }
      }
      rec.positions.insert(rec.positions.end(), model.begin(), model.end());
      rec.valid.push_back(valid);
      rec.states.push_back(stateId);
      if (state != nullptr) {
        rec.stateNames[stateId] = CleanUtf8(state->GetName() != nullptr ? state->GetName() : "");
      }
      for (size_t i = 0; i < paramCount; ++i) {
        const pelm::ParameterInst* p = ctrl->GetParameterInst(static_cast<unsigned>(i));
        for (int k = 0; k < rec.paramWidths[i]; ++k) {
          rec.paramValues.push_back(p->type == pelm::ParamType::Int ? static_cast<float>(p->i)
                                                                    : p->f[k]);
        }
      }
      rec.lod.push_back(ctrl->GetLOD());
      rec.activeNodes.push_back(static_cast<int>(active.size()));
      // Root motion summed in the character's own frame: the delta moves the
      // character along its accumulated heading.
      const float qx = heading.x, qy = heading.y, qz = heading.z, qw = heading.w;
      const float tx = 2.0f * (qy * dPos.z - qz * dPos.y);
      const float ty = 2.0f * (qz * dPos.x - qx * dPos.z);
      const float tz = 2.0f * (qx * dPos.y - qy * dPos.x);
      travelled.x += dPos.x + qw * tx + (qy * tz - qz * ty);
      travelled.y += dPos.y + qw * ty + (qz * tx - qx * tz);
      travelled.z += dPos.z + qw * tz + (qx * ty - qy * tx);
      const pelm::KQuaternion h{
          qw * dRot.x + qx * dRot.w + qy * dRot.z - qz * dRot.y,
          qw * dRot.y - qx * dRot.z + qy * dRot.w + qz * dRot.x,
          qw * dRot.z + qx * dRot.y - qy * dRot.x + qz * dRot.w,
          qw * dRot.w - qx * dRot.x - qy * dRot.y - qz * dRot.z,
      };
      const float n = std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z + h.w * h.w);
      if (n > 1e-6f && std::isfinite(n)) heading = {h.x / n, h.y / n, h.z / n, h.w / n};
      rec.rootMotion.push_back(travelled.x);
      rec.rootMotion.push_back(travelled.y);
      rec.rootMotion.push_back(travelled.z);
      for (size_t i = 0; i < recorder.Count(); ++i) {
        const CapturedEvent& e = recorder.Events()[i];
        PageEvent pe;
        pe.frame = f;
        pe.type = e.type;
        pe.label = EventLabel(e);
        const animctrl::EventView view = animctrl::DecodeEvent(e.type, &e.record);
        if (view.kind == animctrl::EventKind::StateMachineTransition) {
          pe.node = view.transition.node;
          pe.nodeName = NodeName(state, pe.node);
          pe.from = CleanUtf8(std::string(view.transition.fromName));
          pe.to = CleanUtf8(std::string(view.transition.toName));
        }
        rec.events.push_back(pe);
      }
    }
    progress.Tick(f + 1);
  }
  progress.Done();
  const double runSeconds = std::chrono::duration<double>(Clock::now() - runStart).count();
  ctrl->Unsubscribe(&recorder);

  bool failed = false;
  if (out != nullptr) {
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
      std::fprintf(stderr, "animctrl-run: writing %s failed\n", o.out.c_str());
      failed = true;
    }
    if (closeOut) std::fclose(out);
  }
  if (page && !WriteHtmlPage(rec, o.html, &error)) {
    std::fprintf(stderr, "animctrl-run: %s\n", error.c_str());
    failed = true;
  }

  if (!o.quiet) {
    std::fprintf(human, "%s: %d frames of %.3f ms (%.2f s of animation) in %.2f s\n",
                 ld.file.c_str(), frames, dt, frames * dt / 1000.0, runSeconds);
    std::fprintf(human, "states visited:\n");
    if (visits.empty()) std::fprintf(human, "  (none: the machine has no current state)\n");
    for (const StateVisit& v : visits) {
      std::fprintf(human, "  %-28s %6d frames, entered %d time%s\n", v.name.c_str(), v.frames,
                   v.entries, v.entries == 1 ? "" : "s");
    }
    if (!switches.empty()) {
      std::fprintf(human, "state switches: %zu\n", switches.size());
      const size_t shown = std::min<size_t>(switches.size(), 12);
      for (size_t i = 0; i < shown; ++i) {
        std::fprintf(human, "  frame %-6d %s -> %s\n", switches[i].frame, switches[i].from.c_str(),
                     switches[i].to.c_str());
      }
      if (shown < switches.size()) std::fprintf(human, "  ... %zu more\n", switches.size() - shown);
    }
    size_t total = 0;
    for (const auto& e : eventsByType) total += e.second;
    std::fprintf(human, "events: %zu\n", total);
    for (const auto& e : eventsByType) {
      std::fprintf(human, "  %3d %-20s %zu\n", e.first, EventKindName(e.first), e.second);
    }
    if (!updateMicros.empty()) {
      double sum = 0.0;
      for (double us : updateMicros) sum += us;
      std::fprintf(human,
                   "time per update: mean %.1f us, median %.1f us, 95th percentile %.1f us, max "
                   "%.1f us\n",
                   sum / static_cast<double>(updateMicros.size()), Percentile(updateMicros, 0.5),
                   Percentile(updateMicros, 0.95),
                   *std::max_element(updateMicros.begin(), updateMicros.end()));
    }
    if (out != nullptr && closeOut) {
      std::fprintf(human, "wrote %zu lines to %s\n", linesWritten, o.out.c_str());
    }
    if (page && !failed) std::fprintf(human, "wrote the page %s\n", o.html.c_str());
  }
  return failed ? kExitBadInput : kExitOk;
}

}  // namespace animrun
