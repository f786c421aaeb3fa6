// Plays a definition from C++ the way the Python tests drive it from Python,
// so that the two runs can be compared byte for byte. Commands come on stdin,
// one per line:
//   set NAME VALUE...   (an int, one float, or 3 or 4 floats, by the parameter's type)
//   post MESSAGE
//   lod LEVEL
//   update DT_MS FULL   (FULL is 0 or 1)
// After every update the final pose (bone count x 36 bytes, as the
// controller keeps it) and the root motion (7 floats: position, rotation)
// are written to stdout.
//
// Usage: reference_play DEFINITION [ROOT]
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

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reference_play DEFINITION [ROOT]\n");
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
  std::string root = argc > 2 ? argv[2] : path.substr(0, path.rfind('/') + 1);
  if (!root.empty() && root.back() != '/') root += '/';

  pelm::AnimCtrlManager manager;
  manager.SetClientRootPath(root);
  const std::string key = manager.LoadAnimDefFromBuffer(json.data(), json.size(), "reference");
  auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(manager.CreateMachine(key));
  if (ctrl == nullptr) {
    std::fprintf(stderr, "reference_play: %s gives no controller\n", path.c_str());
    return 2;
  }
  ctrl->Start();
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
      ctrl->Update(std::strtof(dt.c_str(), nullptr), full != 0);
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
  pelm::HSMManager::DestroyMachine(ctrl);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
