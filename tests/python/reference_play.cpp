// Plays a definition from C++ the way the Python tests drive it from Python,
// so that the two runs can be compared byte for byte. Commands come on stdin,
// one per line:
//   set NAME VALUE...   (an int, one float, or 3 or 4 floats, by the parameter's type)
//   post MESSAGE
//   lod LEVEL
//   update DT_MS FULL   (FULL is 0 or 1)
// After every update the final pose (bone count x 36 bytes, as the
// controller keeps it) and the root motion (7 floats: position, rotation)
// are written to stdout, and the update's events, decoded, to EVENTS when
// it is given: a line "update N" and one line per event,
//   TYPE KIND SOURCE TIME | FIELDS...
// with floats as %.9g and the fields of the event's kind in the order of
// the decoder's view.
//
// Usage: reference_play DEFINITION [EVENTS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "anim/event_view.h"

namespace {

std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string Str(std::string_view s) { return "'" + std::string(s) + "'"; }

// Writes every event, decoded while its broadcast runs, as one line.
class EventLines : public pelm::IBroadcastListener {
 public:
  int OnBroadcast(int type, const pelm::GenericEvent* record) override {
    const animctrl::EventView e = animctrl::DecodeEvent(type, record);
    std::string line = std::to_string(e.type) + " " + animctrl::EventKindName(e.kind) + " " +
                       std::to_string(e.source) + " " + Num(e.time) + " |";
    switch (e.kind) {
      case animctrl::EventKind::ClipStart:
      case animctrl::EventKind::ClipEnd:
        line += " " + Str(e.playback.owner) + " " + Str(e.playback.clip) + " " +
                std::to_string(e.playback.loop) + " " + Num(e.playback.clipTime) + " " +
                Num(e.playback.duration);
        break;
      case animctrl::EventKind::ClipTag:
        line += " " + Str(e.tag.name);
        for (uint8_t f : e.tag.flags) line += " " + std::to_string(f);
        for (float v : e.tag.values) line += " " + Num(v);
        break;
      case animctrl::EventKind::ClipRecords:
        line += " " + std::to_string(e.records.firstCount) + " " +
                std::to_string(e.records.secondCount);
        break;
      case animctrl::EventKind::ClipU16:
        line += " " + std::to_string(e.u16);
        break;
      case animctrl::EventKind::ClipU32:
        line += " " + std::to_string(e.u32);
        break;
      case animctrl::EventKind::ClipText:
        line += " " + Str(e.text != nullptr ? e.text : "");
        break;
      case animctrl::EventKind::StateMachineTransition:
        line += " " + std::to_string(e.transition.transition) + " " +
                std::to_string(e.transition.fromState) + " " +
                std::to_string(e.transition.toState) + " " + std::to_string(e.transition.node) +
                " " + Str(e.transition.fromName) + " " + Str(e.transition.toName);
        break;
      case animctrl::EventKind::TransitionFinished:
        line += " " + Str(e.finished.stateName);
        break;
      default:
        break;
    }
    text += line + "\n";
    return 1;
  }
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reference_play DEFINITION [EVENTS]\n");
    return 2;
  }
  const std::string path = argv[1];
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    std::fprintf(stderr, "reference_play: cannot read %s\n", path.c_str());
    return 2;
  }
  const std::string json = text.str();
  const std::string root = path.substr(0, path.rfind('/') + 1);
  std::FILE* events = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
  if (argc > 2 && events == nullptr) {
    std::fprintf(stderr, "reference_play: cannot write %s\n", argv[2]);
    return 2;
  }

  pelm::AnimCtrlManager manager;
  manager.SetClientRootPath(root);
  const std::string key = manager.LoadAnimDefFromBuffer(json.data(), json.size(), "reference");
  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(manager.CreateMachine(key));
  if (ctrl == nullptr) {
    std::fprintf(stderr, "reference_play: %s gives no controller\n", path.c_str());
    return 2;
  }
  EventLines lines;
  ctrl->Subscribe(&lines, -1);
  ctrl->Start();
  int updates = 0;
  std::vector<pelm::BoneData> pose(static_cast<size_t>(ctrl->GetBoneCount()));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "set") {
      std::string name;
      in >> name;
      const int index = ctrl->FindParameter(name.c_str());
      const pelm::ParameterInst* p = index >= 0 ? ctrl->GetParameterInst(index) : nullptr;
      if (p == nullptr) {
        std::fprintf(stderr, "reference_play: no parameter %s\n", name.c_str());
        return 2;
      }
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      std::vector<float> f;
      for (const std::string& w : words) f.push_back(std::strtof(w.c_str(), nullptr));
      if (p->type == pelm::ParamType::Int) {
        ctrl->SetParameter(index, std::atoi(words.at(0).c_str()));
      } else if (f.size() == 1) {
        ctrl->SetParameter(index, f[0]);
      } else if (f.size() == 3) {
        ctrl->SetParameter(index, f[0], f[1], f[2]);
      } else {
        ctrl->SetParameter(index, f.at(0), f.at(1), f.at(2), f.at(3));
      }
    } else if (command == "post") {
      std::string message;
      in >> message;
      ctrl->PostMessage(message.c_str());
    } else if (command == "lod") {
      int level = 0;
      in >> level;
      ctrl->SetLOD(level);
    } else if (command == "update") {
      std::string dt;
      int full = 1;
      in >> dt >> full;
      lines.text = "update " + std::to_string(updates++) + "\n";
      ctrl->Update(std::strtof(dt.c_str(), nullptr), full != 0);
      if (events != nullptr) std::fputs(lines.text.c_str(), events);
      // The pose as a C++ host reads it; when the update made none, what
      // the controller's buffer still holds.
      if (!ctrl->GetFinalPose(pose.data()) && !pose.empty()) {
        std::copy(ctrl->GetFinalPoseBuffer(), ctrl->GetFinalPoseBuffer() + pose.size(),
                  pose.begin());
      }
      if (!pose.empty()) std::fwrite(pose.data(), sizeof(pelm::BoneData), pose.size(), stdout);
      pelm::KVec3 p;
      pelm::KQuaternion q;
      ctrl->GetTrajectoryDelta(1.0f, &p, &q);
      const float motion[7] = {p.x, p.y, p.z, q.x, q.y, q.z, q.w};
      std::fwrite(motion, sizeof(float), 7, stdout);
    } else if (!command.empty()) {
      std::fprintf(stderr, "reference_play: unknown command %s\n", command.c_str());
      return 2;
    }
  }
  ctrl->Unsubscribe(&lines);
  pelm::HSMManager::DestroyMachine(ctrl);
  if (events != nullptr && std::fclose(events) != 0) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
