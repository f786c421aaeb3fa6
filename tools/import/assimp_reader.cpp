// BVH, FBX, Collada and the other formats assimp reads. The node tree and
// the node animations are taken as they are; the bones are the nodes that
// meshes name as bones (or, without any, the animated nodes).
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "import.h"

namespace animimport {

namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Nine significant digits keep nearby key times apart in messages without trailing zeros, and the
// longest text %.9g can produce fits the buffer easily.
std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The dot is part of the result: "a/Walk.FBX" gives ".fbx". A dot before the last slash belongs to
// a directory, so "v1.2/walk" gives "".
std::string Extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot));
}

// Cuts at the last dot only, so "a/walk.v2.bvh" gives "walk.v2". A name whose only dot comes first
// keeps it, which avoids an empty stem.
std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Writes *out only on success, so a caller can preload a default and ignore the result. An entry
// stored under another type counts as absent.
bool MetaInt(const aiScene* s, const char* key, int* out) {
  if (s->mMetaData == nullptr) return false;
  int32_t v = 0;
  if (s->mMetaData->Get(key, v)) {
    *out = v;
    return true;
  }
  return false;
}

// Takes float, double or 32-bit integer entries, because the stored type of a number is not known
// beforehand. The first entry with the key decides, and *out stays untouched on failure.
bool MetaNumber(const aiScene* s, const char* key, double* out) {
  if (s->mMetaData == nullptr) return false;
  for (unsigned i = 0; i < s->mMetaData->mNumProperties; ++i) {
    if (std::string(s->mMetaData->mKeys[i].C_Str()) != key) continue;
    const aiMetadataEntry& e = s->mMetaData->mValues[i];
    if (e.mData == nullptr) return false;
    switch (e.mType) {
      case AI_FLOAT:
        *out = *static_cast<const float*>(e.mData);
        return true;
      case AI_DOUBLE:
        *out = *static_cast<const double*>(e.mData);
        return true;
      case AI_INT32:
        *out = *static_cast<const int32_t*>(e.mData);
        return true;
      default:
        return false;
    }
  }
  return false;
}

// The rotation taking an FBX file's axes (up, front, coord with signs) to
// +Y up, +Z front, +X right. False when the metadata are absent or unusable.
bool FbxAxes(const aiScene* s, Quat* out, bool* mirrored) {
  // These defaults describe a file that is already +Y up, +Z front and +X right, which gives the
  // identity. Only "UpAxis" is required; another absent entry keeps its default.
  int up = 1, upSign = 1, front = 2, frontSign = 1, coord = 0, coordSign = 1;
  if (!MetaInt(s, "UpAxis", &up)) return false;
  MetaInt(s, "UpAxisSign", &upSign);
  MetaInt(s, "FrontAxis", &front);
  MetaInt(s, "FrontAxisSign", &frontSign);
  MetaInt(s, "CoordAxis", &coord);
  MetaInt(s, "CoordAxisSign", &coordSign);
  // The three axes must be a permutation of 0, 1 and 2. A repeated one would leave a column of the
  // matrix below empty, and that is no rotation.
  if (up < 0 || up > 2 || front < 0 || front > 2 || coord < 0 || coord > 2 || up == front ||
      up == coord || front == coord) {
    return false;
  }
  Eigen::Matrix3d r = Eigen::Matrix3d::Zero();
  // Each row picks the file axis that supplies one output axis. With up = 2, front = 1 with sign
  // -1 and coord = 0, a point (x, y, z) becomes (x, z, -y).
  r(0, coord) = coordSign < 0 ? -1.0 : 1.0;
  r(1, up) = upSign < 0 ? -1.0 : 1.0;
  r(2, front) = frontSign < 0 ? -1.0 : 1.0;
  *mirrored = r.determinant() < 0.0;
  // A signed permutation has determinant 1 or -1, and a quaternion cannot express the latter.
  // Negating the row of the output X axis turns the reflection into a proper rotation.
  if (*mirrored) r.row(0) *= -1.0;
  *out = Quat(r).normalized();
  return true;
}

// assimp's matrices are row-major (a1..a4 the first row), for column vectors.
Eigen::Affine3d ToAffine(const aiMatrix4x4& a) {
  Eigen::Affine3d m;
  // Eigen's comma initialiser fills row by row whatever the storage order, so the elements are
  // listed in assimp's own order.
  m.matrix() << a.a1, a.a2, a.a3, a.a4, a.b1, a.b2, a.b3, a.b4, a.c1, a.c2, a.c3, a.c4, a.d1, a.d2,
      a.d3, a.d4;
  return m;
}

// Times must increase strictly, since EvaluateCurve searches them by bisection and divides by the
// gap between neighbours. An empty list passes, and *error is written only on failure.
bool CheckTimes(const std::vector<double>& times, const std::string& who, std::string* error) {
  for (size_t k = 0; k < times.size(); ++k) {
    if (!std::isfinite(times[k])) {
      *error = who + ": key " + std::to_string(k) + " has no finite time";
      return false;
    }
    // Equal times are refused too: 0, 0.5, 0.5 fails at key 2.
    if (k > 0 && !(times[k] > times[k - 1])) {
      *error = who + ": key times are not increasing: key " + std::to_string(k) + " at " +
               Num(times[k]) + " s follows key " + std::to_string(k - 1) + " at " +
               Num(times[k - 1]) + " s";
      return false;
    }
  }
  return true;
}

// The values lie flat, `comps` to a key, so the index divided by `comps` names the key: with three
// components, a bad value at index 7 belongs to key 2.
bool CheckFinite(const std::vector<double>& values, int comps, const std::string& who,
                 std::string* error) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      *error = who + ": key " + std::to_string(i / static_cast<size_t>(comps)) +
               " is not a finite number";
      return false;
    }
  }
  return true;
}

// The node tree, depth first (parents before children), and the indices of
// the nodes by name.
bool ReadNodes(const aiScene* s, const std::string& path, Scene* scene,
               std::map<std::string, std::vector<int>>* nodesNamed, Report* report,
               std::string* error) {
  // An explicit stack keeps deep hierarchies off the call stack. Each entry pairs a node with its
  // parent's index in scene->nodes, -1 for the root.
  std::vector<std::pair<const aiNode*, int>> stack{{s->mRootNode, -1}};
  while (!stack.empty()) {
    const aiNode* n = stack.back().first;
    const int parent = stack.back().second;
    stack.pop_back();
    // The node is appended further down, so the current size is the index it will get. Its
    // children are pushed with that index as their parent.
    const int index = static_cast<int>(scene->nodes.size());
    Node node;
    node.name = n->mName.C_Str();
    node.parent = parent;
    const Decomposed d = Decompose(ToAffine(n->mTransformation));
    // Without three usable axes no rotation can be recovered, so the file is refused here rather
    // than given an invented rest pose.
    if (d.degenerate) {
      *error = path + ": node " + Quote(node.name) + " has a transform with a zero-length axis";
      return false;
    }
    if (d.sheared) {
      report->Warn(path + ": node " + Quote(node.name) +
                   ": transform is sheared; the shear is "
                   "dropped");
    }
    // A mirrored transform needs no warning here: Decompose returns it as a negative X scale, so
    // the three parts together still reproduce it.
    node.rest.t = d.t;
    node.rest.r = d.r;
    node.rest.s = d.s;
    (*nodesNamed)[node.name].push_back(index);
    scene->nodes.push_back(node);
    // Pushing the children backwards makes the first one pop first, which keeps the file's order
    // among siblings. The countdown form also handles a node without children, as the counter is
    // unsigned.
    for (unsigned c = n->mNumChildren; c-- > 0;) {
      if (n->mChildren[c] != nullptr) stack.push_back({n->mChildren[c], index});
    }
  }
  return true;
}

// The names of the bones. BVH: every joint of the hierarchy (end sites
// included). Other formats: the nodes meshes name as bones, plus animated
// nodes below one (bones that weigh no vertex are often left out of the
// meshes' lists); without any mesh bones, the animated nodes. Animated nodes
// above the bones (an armature object, say) fold into the root bones.
std::set<std::string> BoneNames(const aiScene* s, const std::string& ext, const Scene& scene) {
  // Sets, because several meshes may name the same bone and several animations the same node.
  std::set<std::string> boneNames;
  std::set<std::string> animatedNames;
  for (unsigned a = 0; a < s->mNumAnimations; ++a) {
    for (unsigned c = 0; c < s->mAnimations[a]->mNumChannels; ++c) {
      animatedNames.insert(s->mAnimations[a]->mChannels[c]->mNodeName.C_Str());
    }
  }
  if (ext == ".bvh") {
    for (const Node& node : scene.nodes) boneNames.insert(node.name);
    return boneNames;
  }
  for (unsigned m = 0; m < s->mNumMeshes; ++m) {
    const aiMesh* mesh = s->mMeshes[m];
    for (unsigned b = 0; mesh != nullptr && b < mesh->mNumBones; ++b) {
      boneNames.insert(mesh->mBones[b]->mName.C_Str());
    }
  }
  if (boneNames.empty()) return animatedNames;
  for (const Node& node : scene.nodes) {
    if (animatedNames.count(node.name) == 0) continue;
    // Climbs by parent index until a bone is met. Reaching -1 means the animated node has no bone
    // above it, and it is left out of the skeleton.
    for (int p = node.parent; p >= 0; p = scene.nodes[static_cast<size_t>(p)].parent) {
      if (boneNames.count(scene.nodes[static_cast<size_t>(p)].name) != 0) {
        boneNames.insert(node.name);
        break;
      }
    }
  }
  return boneNames;
}

// Checks that every bone names exactly one node by a usable name, then lists
// the joints in node order.
bool ChooseJoints(const std::set<std::string>& boneNames,
                  const std::map<std::string, std::vector<int>>& nodesNamed,
                  const std::string& path, Scene* scene, std::string* error) {
  // These checks come before the joints are listed because the listing matches nodes by name: two
  // nodes of one name would both become joints.
  for (const std::string& name : boneNames) {
    auto it = nodesNamed.find(name);
    if (it == nodesNamed.end()) {
      *error = path + ": bone " + Quote(name) + " names no node of the file";
      return false;
    }
    if (it->second.size() > 1) {
      *error = path + ": " + std::to_string(it->second.size()) + " nodes are named " + Quote(name) +
               "; bone names must be unique";
      return false;
    }
    if (name.empty()) {
      *error = path + ": a bone has no name";
      return false;
    }
    // The length is counted in bytes: 254 pass, 255 do not. The message quotes only the first 40.
    if (name.size() >= 255) {
      *error = path + ": bone " + Quote(name.substr(0, 40) + "...") + " has a name of " +
               std::to_string(name.size()) + " bytes; bone names must be shorter than 255 bytes";
      return false;
    }
  }
  // ReadNodes stores parents before children, so the joints come out in that order too. Baking
  // uses a joint's position in this list as its bone number, shifted by one when a root is added.
  for (size_t i = 0; i < scene->nodes.size(); ++i) {
    if (boneNames.count(scene->nodes[i].name) != 0) scene->joints.push_back(static_cast<int>(i));
  }
  if (scene->joints.empty()) {
    *error = path + ": no skeleton: the file has neither bones nor animated nodes";
    return false;
  }
  return true;
}

// Position or scaling keys as a three-component curve of node `node`; `who`
// names them in messages.
bool ReadVectorKeys(const aiVectorKey* keys, unsigned count, double tps, int node, Path kind,
                    const std::string& who, Animation* anim, std::string* error) {
  // Having no keys is not an error. No curve is added, and Poser then keeps the node's rest value
  // for this path.
  if (count == 0) return true;
  Curve c3;
  c3.node = node;
  c3.path = kind;
  c3.comps = 3;
  for (unsigned k = 0; k < count; ++k) {
    const aiVectorKey& key = keys[k];
    // Ticks become seconds: tick 48 at 24 ticks per second is 2 s. ReadAnimations has made sure
    // that `tps` is positive and finite.
    c3.times.push_back(key.mTime / tps);
    c3.values.insert(c3.values.end(), {key.mValue.x, key.mValue.y, key.mValue.z});
  }
  // The checks run before the curve is handed over, so `anim` never receives a refused one.
  if (!CheckTimes(c3.times, who, error) || !CheckFinite(c3.values, 3, who, error)) return false;
  anim->curves.push_back(std::move(c3));
  return true;
}

// `who` must end in the singular "rotation key": a key number is appended for the length check,
// and an "s" for the checks of the whole list.
bool ReadRotationKeys(const aiNodeAnim* ch, double tps, int node, const std::string& who,
                      Animation* anim, std::string* error) {
  if (ch->mNumRotationKeys == 0) return true;
  Curve c4;
  c4.node = node;
  c4.path = Path::kRotation;
  c4.comps = 4;
  for (unsigned k = 0; k < ch->mNumRotationKeys; ++k) {
    const aiQuatKey& key = ch->mRotationKeys[k];
    c4.times.push_back(key.mTime / tps);
    const aiQuaternion& q = key.mValue;
    // The squared length is tested, so the limit on the length itself is 1e-6. The negated
    // comparison also catches NaN, which fails every comparison.
    if (!(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > 1e-12)) {
      *error = who + " " + std::to_string(k) + " is a rotation of zero length";
      return false;
    }
    // Stored as x, y, z, w, the order of Eigen's quaternion coefficients, because EvaluateCurve
    // maps quaternions straight onto this array. The length is left alone here; evaluation
    // normalises.
    c4.values.insert(c4.values.end(), {q.x, q.y, q.z, q.w});
  }
  const std::string keysWho = who + "s";
  if (!CheckTimes(c4.times, keysWho, error) || !CheckFinite(c4.values, 4, keysWho, error)) {
    return false;
  }
  anim->curves.push_back(std::move(c4));
  return true;
}

// One channel: the node it animates (which must be unique and animated only
// once per animation) and its three kinds of keys.
bool ReadChannel(const aiNodeAnim* ch, unsigned c, double tps, const std::string& path,
                 const std::map<std::string, std::vector<int>>& nodesNamed,
                 std::set<int>* animatedNodes, Animation* anim, std::string* error) {
  const std::string nodeName = ch->mNodeName.C_Str();
  const std::string who =
      anim->label + ", channel " + std::to_string(c) + " (node " + Quote(nodeName) + ")";
  auto it = nodesNamed.find(nodeName);
  if (it == nodesNamed.end()) {
    *error = path + ": " + who + ": the file has no such node";
    return false;
  }
  if (it->second.size() > 1) {
    *error = path + ": " + who + ": " + std::to_string(it->second.size()) +
             " nodes have this name, so the channel is ambiguous";
    return false;
  }
  const int node = it->second[0];
  // Poser has one curve slot per node and path, so a second channel for the same node would
  // displace curves of the first.
  if (!animatedNodes->insert(node).second) {
    *error = path + ": " + anim->label + ": two channels animate node " + Quote(nodeName);
    return false;
  }
  const std::string prefix = path + ": " + who;
  // The chain stops at the first failure, so *error describes the earliest bad kind of key. A
  // channel with rotation keys alone adds a single curve.
  return ReadVectorKeys(ch->mPositionKeys, ch->mNumPositionKeys, tps, node, Path::kTranslation,
                        prefix + ", position keys", anim, error) &&
         ReadRotationKeys(ch, tps, node, prefix + ", rotation key", anim, error) &&
         ReadVectorKeys(ch->mScalingKeys, ch->mNumScalingKeys, tps, node, Path::kScale,
                        prefix + ", scaling keys", anim, error);
}

// The animations with keys; an animation without any is skipped with a
// warning.
bool ReadAnimations(const aiScene* s, const std::string& path, const std::string& ext,
                    const std::map<std::string, std::vector<int>>& nodesNamed, Scene* scene,
                    Report* report, std::string* error) {
  for (unsigned a = 0; a < s->mNumAnimations; ++a) {
    const aiAnimation* src = s->mAnimations[a];
    Animation anim;
    anim.name = src->mName.C_Str();
    // A lone BVH motion takes its name from the file, whatever name assimp gave it: "walk.bvh"
    // becomes "walk".
    if (ext == ".bvh" && s->mNumAnimations == 1) anim.name = Stem(path);
    if (anim.name.empty()) {
      // The index is added only when there are several animations, so the second unnamed one in
      // "set.fbx" is called "set_1".
      anim.name = Stem(path) + (s->mNumAnimations > 1 ? "_" + std::to_string(a) : "");
    }
    anim.label = "animation " + Quote(anim.name) + " (index " + std::to_string(a) + ")";
    anim.origin = path;
    double tps = src->mTicksPerSecond;
    // The first test catches zero, negative and NaN rates, the second infinity. The rate has to be
    // settled before the channels are read, since each key time is divided by it; at 25, tick 50
    // lies at 2 s.
    if (!(tps > 0.0) || !std::isfinite(tps)) {
      tps = 25.0;
      report->Warn(path + ": " + anim.label + " gives no ticks per second; 25 assumed");
    }
    std::set<int> animatedNodes;
    for (unsigned c = 0; c < src->mNumChannels; ++c) {
      if (!ReadChannel(src->mChannels[c], c, tps, path, nodesNamed, &animatedNodes, &anim, error)) {
        return false;
      }
    }
    if (anim.curves.empty()) {
      report->Warn(path + ": " + anim.label + " has no keys; skipped");
      continue;
    }
    scene->animations.push_back(std::move(anim));
  }
  return true;
}

// Units and axes. FBX records both in its metadata (assimp leaves them
// unapplied); Collada's are applied to the root node by assimp; BVH has
// neither. A --scale given on the command line wins.
void ReadUnitsAndAxes(const aiScene* s, const std::string& path, const std::string& ext,
                      const Options& options, Scene* scene, Report* report) {
  scene->unitScale = 1.0;
  if (ext == ".fbx") {
    double unit = 0.0;
    if (MetaNumber(s, "UnitScaleFactor", &unit) && unit > 0.0 && std::isfinite(unit)) {
      // A factor of 100 gives 1.0, a factor of 1 gives 0.01, and a file in inches (2.54) gives
      // 0.0254.
      scene->unitScale = unit / 100.0;  // the factor is centimetres per file unit
    }
    bool mirrored = false;
    // When FbxAxes returns false it has written nothing, so the scene keeps the axis rotation it
    // came with.
    if (FbxAxes(s, &scene->axisRotation, &mirrored) && mirrored) {
      report->Warn(path + ": the file's axes are left-handed; its X axis is mirrored");
    }
  }
  // Comes last so that it replaces the file's unit instead of multiplying it; the axis rotation
  // still applies. A value of zero or less counts as not given.
  if (options.scale > 0.0) scene->unitScale = options.scale;
}

}  // namespace

// The importer owns the aiScene and frees it on return, so the helpers copy what they need into
// `scene`. After a failure `scene` may be partly filled and must not be used.
bool ReadAssimp(const std::string& path, const Options& options, Scene* scene, Report* report,
                std::string* error) {
  Assimp::Importer importer;
  // Pivot helper nodes would sit between bones; fold pivots into the nodes.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
  // Only nodes, animations and bone names are used, so reading textures would be wasted work.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_TEXTURES, false);
  const aiScene* s = importer.ReadFile(path, aiProcess_ValidateDataStructure);
  if (s == nullptr || s->mRootNode == nullptr) {
    std::string why = importer.GetErrorString();
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    *error = path + ": not a usable file: " + (why.empty() ? "no scene" : why);
    return false;
  }
  scene->file = path;
  const std::string ext = Extension(path);
  std::map<std::string, std::vector<int>> nodesNamed;
  // The order matters: ReadNodes fills the node list and the name index that the other two look
  // things up in, and || starts each step only after the previous one succeeded.
  if (!ReadNodes(s, path, scene, &nodesNamed, report, error) ||
      !ChooseJoints(BoneNames(s, ext, *scene), nodesNamed, path, scene, error) ||
      !ReadAnimations(s, path, ext, nodesNamed, scene, report, error)) {
    return false;
  }
  ReadUnitsAndAxes(s, path, ext, options, scene, report);
  return true;
}

// The extension alone decides, in any letter case: "Walk.GLB" goes to ReadGltf. Everything else,
// even a path without an extension, goes to assimp, whose error text reports what it cannot read.
bool ReadScene(const std::string& path, const Options& options, Scene* scene, Report* report,
               std::string* error) {
  const std::string ext = Extension(path);
  if (ext == ".gltf" || ext == ".glb") return ReadGltf(path, options, scene, report, error);
  return ReadAssimp(path, options, scene, report, error);
}

}  // namespace animimport
