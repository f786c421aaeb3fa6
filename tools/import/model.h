// The importer's in-memory scene: a node hierarchy with rest transforms, the
// nodes that become bones, and animation curves on the source timeline. The
// glTF and assimp readers fill it; the baker turns it into clips.
#pragma once

#include <Eigen/Geometry>
#include <cstdint>
#include <string>
#include <vector>

namespace animimport {

// The importer's maths is Eigen's, in double precision: right-handed, column
// vectors, quaternions applied as q v q*. A quaternion's coefficients are
// stored (x, y, z, w), as glTF and the clip files list them, but its
// four-number constructor takes w first: build one from an (x, y, z, w)
// array with Eigen::Map<const Quat>.
using Vec3 = Eigen::Vector3d;
using Quat = Eigen::Quaterniond;

// Translation, rotation and (per-axis) scale of a node relative to its parent.
struct Trs {
  Vec3 t = Vec3::Zero();
  Quat r = Quat::Identity();
  Vec3 s = Vec3::Ones();
};

enum class Path { kTranslation, kRotation, kScale };
enum class Interp { kLinear, kStep, kCubic };

// One animated property of one node. Times are seconds on the source
// timeline, strictly increasing. `values` holds `comps` numbers per key, or
// for cubic splines 3 * `comps` per key (in-tangent, value, out-tangent).
struct Curve {
  int node = -1;
  Path path = Path::kTranslation;
  Interp interp = Interp::kLinear;
  int comps = 3;
  std::vector<double> times;
  std::vector<double> values;
};

// A sync marker or annotation event as read from the source (glTF extras or
// a sidecar file): time on the source timeline, the rest kept as JSON text
// (the members other than "time") to be copied into the clip.
struct Annotation {
  double time = 0.0;
  std::string members;  // JSON members without braces, e.g. "\"id\": 1"
};

struct Animation {
  std::string name;    // as the source names it (or a generated name)
  std::string label;   // for messages: "animation 'walk' (index 2)"
  std::string origin;  // the file it came from
  std::vector<Curve> curves;
  std::vector<Annotation> markers;
  std::vector<Annotation> events;
  bool annotationsFromSidecar = false;
};

struct Node {
  std::string name;
  int parent = -1;
  Trs rest;
};

struct Scene {
  std::string file;         // source path, for messages
  std::vector<Node> nodes;  // any order; parents are indices into this list
  std::vector<int> joints;  // node index of each bone id
  // Applied on the left of every world transform: axis conversion (a
  // rotation) times the unit scale.
  Quat axisRotation = Quat::Identity();
  double unitScale = 1.0;
  std::vector<Animation> animations;
};

// Options shared by the readers and the baker.
struct Options {
  double rate = 30.0;  // Hz
  double scale = 0.0;  // 0: the file's own unit (glTF metres, FBX unit scale)
  int skin = 0;        // glTF skin whose joints become the bones
  // Bone 0 is the model's origin by the library's rules. 1: insert a fixed
  // bone 0 "root" at the origin above the skeleton; 0: never; -1 (default):
  // when the skeleton needs it (its first joint is away from the origin,
  // turned, moves in an animation, or there are several root joints).
  int addRoot = -1;
  bool force = false;  // replace an earlier import in the output directory
  bool hasFrom = false, hasTo = false;
  double from = 0.0, to = 0.0;  // source seconds
  bool quiet = false;
  bool compactClips = true;  // clips/<name>.ancl (compact); false: clips/<name>.json
};

// Collects warnings (printed unless quiet) for one run.
struct Report {
  std::vector<std::string> warnings;
  std::vector<std::string> notes;  // what the import chose, for the summary
  void Warn(const std::string& text) { warnings.push_back(text); }
  void Note(const std::string& text) { notes.push_back(text); }
};

}  // namespace animimport
