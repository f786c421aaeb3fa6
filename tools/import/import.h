// The importer's stages: readers fill a Scene, annotations come from glTF
// extras or a sidecar file, the baker samples every animation at a fixed rate
// into local bone poses, and the writer produces the definition and clips.
#pragma once

#include <string>
#include <vector>

#include "model.h"

namespace animimport {

// ---- Readers. Each returns false with `*error` set (naming the animation,
// accessor, node or key at fault) when the file cannot be used.

bool ReadGltf(const std::string& path, const Options& options, Scene* scene, Report* report,
              std::string* error);
bool ReadAssimp(const std::string& path, const Options& options, Scene* scene, Report* report,
                std::string* error);
// Chooses the reader by file extension.
bool ReadScene(const std::string& path, const Options& options, Scene* scene, Report* report,
               std::string* error);

// ---- Annotations.

// Parses `json`, an object with optional "syncMarkers" and "events" arrays
// in the clip format's layout (times in source seconds), into `anim`.
// `where` says where the object came from ("extras of animation 'walk'").
bool ParseAnnotations(const std::string& json, const std::string& where, Animation* anim,
                      std::string* error);
// Reads a sidecar file: {"animations": {"<name>": {"syncMarkers": [...],
// "events": [...]}}}. Each entry replaces what the animation's extras gave.
// An entry naming no animation of `scenes` is an error.
bool ApplySidecar(const std::string& path, std::vector<Scene>* scenes, std::string* error);

// ---- Curves and poses.

// What an affine transform holds, split the way bones store it.
struct Decomposed {
  Vec3 t = Vec3::Zero();
  Quat r = Quat::Identity();
  Vec3 s = Vec3::Ones();    // per-axis scale (the first is negative for a mirror)
  bool sheared = false;     // the axes were not perpendicular
  bool mirrored = false;    // negative determinant
  bool degenerate = false;  // an axis of (near) zero length
};

// Translation, rotation and per-axis scale of `m`: its axes are made
// orthonormal from the first one on (Gram-Schmidt), so shear is dropped and
// reported, and a mirror flips the first axis.
Decomposed Decompose(const Eigen::Affine3d& m);

// The value of `curve` at `t` seconds (held before the first and after the
// last key), `curve.comps` numbers into `out`. Rotations come out unit length.
void EvaluateCurve(const Curve& curve, double t, double* out);

// One bone of a baked pose: local translation, rotation and uniform scale.
struct BonePose {
  Vec3 t = Vec3::Zero();
  Quat r = Quat::Identity();
  double s = 1.0;
};

struct BakedSkeleton {
  bool addedRoot = false;  // bone 0 is a fixed root added above the file's joints
  std::vector<std::string> names;
  std::vector<int> parents;          // a root names itself
  std::vector<Vec3> modelPositions;  // rest pose, model space
  std::vector<Quat> modelRotations;
};

struct BakedClip {
  std::string name;      // the animation's name
  std::string fileName;  // file name below clips/, without the directory
  std::string label;
  std::string origin;
  double rate = 30.0;
  std::vector<std::vector<BonePose>> frames;  // [frame][bone]
  bool withScale = false;
  std::vector<Annotation> markers;  // times in clip seconds
  std::vector<Annotation> events;
};

// Bakes the skeleton of `scene` (rest pose) with `options.addRoot` applied.
bool BakeSkeleton(const Scene& scene, const Options& options, Report* report,
                  BakedSkeleton* skeleton, std::string* error);
// Bakes every animation of `scene` into clips whose bones follow `skeleton`
// (bones are matched by name, so a second file may list them in another
// order).
bool BakeClips(const Scene& scene, const Options& options, const BakedSkeleton& skeleton,
               Report* report, std::vector<BakedClip>* clips, std::string* error);

// ---- Output.

// Writes DIR/skeleton.json and DIR/clips/<file>, then loads them back
// through the library to make sure they play. A directory that already holds
// an import (DIR/skeleton.json) is refused unless `force`; with it, the clips
// the earlier import listed and this one does not write are removed.
bool WriteOutputs(const std::string& dir, const BakedSkeleton& skeleton,
                  const std::vector<BakedClip>& clips, bool force, std::string* error);

// "1 bone", "3 bones": `n` and `noun`, plural unless n is 1.
std::string Count(size_t n, const std::string& noun);

// ---- The whole run.

// Reads `files` (a second and later file must have the same skeleton and only
// add animations), applies `sidecar` when it is not empty, bakes the skeleton
// and the clips and writes them below `out`. False with `*error` set when a
// file cannot be imported; warnings go to `report` either way.
bool ImportFiles(const std::vector<std::string>& files, const std::string& sidecar,
                 const std::string& out, const Options& options, Report* report,
                 BakedSkeleton* skeleton, std::vector<BakedClip>* clips, std::string* error);

// A file name for an animation: letters, digits, '-', '_' and '.' kept,
// anything else becomes '_'; empty or dot-only names become "animation".
std::string ClipFileStem(const std::string& name);

}  // namespace animimport
