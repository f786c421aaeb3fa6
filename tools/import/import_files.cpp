// The whole import of one run: read every file, apply the sidecar, bake the
// skeleton and the clips, and write the outputs.
#include <map>
#include <string>
#include <vector>

#include "import.h"

namespace animimport {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool ImportFiles(const std::vector<std::string>& files, const std::string& sidecar,
                 const std::string& out, const Options& options, Report* report,
                 BakedSkeleton* skeleton, std::vector<BakedClip>* clips, std::string* error) {
  if (files.empty()) {
    *error = "no source file given";
    return false;
  }
  std::vector<Scene> scenes(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!ReadScene(files[i], options, &scenes[i], report, error)) return false;
  }
  if (!sidecar.empty() && !ApplySidecar(sidecar, &scenes, error)) return false;

  if (!BakeSkeleton(scenes[0], options, report, skeleton, error)) return false;
  for (const Scene& scene : scenes) {
    if (!BakeClips(scene, options, *skeleton, report, clips, error)) return false;
  }
  // Clip files must not overwrite each other (also on case-insensitive file
  // systems).
  std::map<std::string, const BakedClip*> byFile;
  for (const BakedClip& clip : *clips) {
    auto ins = byFile.emplace(Lower(clip.fileName), &clip);
    if (!ins.second) {
      const BakedClip& other = *ins.first->second;
      *error = clip.origin + ": " + clip.label + " and " +
               (other.origin == clip.origin ? "" : other.origin + ": ") + other.label +
               " would both be written to clips/" + clip.fileName +
               "; animation names must be unique";
      return false;
    }
  }
  if (clips->empty()) report->Warn("no animations: the definition holds only the skeleton");
  return WriteOutputs(out, *skeleton, *clips, options.force, error);
}

}  // namespace animimport
