// Curve evaluation and baking: every animation is sampled at a fixed rate;
// each sample poses the whole node hierarchy, and the bones' local poses are
// read off the model-space transforms (so non-joint ancestors, matrices, unit
// scales and axis conversions all fold into the bones).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "import.h"

namespace animimport {

namespace {

// The clip format's limits (docs/clip-format.md).
constexpr double kMaxClipSeconds = 3600.0;
// Frames times bones in one clip: a skeleton of 64 bones can have up to 16384 frames.
constexpr size_t kMaxBoneSamples = 1048576;
// Counts an added root as well, so BakeSkeleton tests against it twice.
constexpr size_t kMaxBones = 4096;

const char* kRootBoneName = "root";

void Lerp(const double* a, const double* b, double s, int n, double* out) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + (b[i] - a[i]) * s;
}

// Unit length; a quaternion of (near) zero length becomes the identity.
Quat UnitOrIdentity(const Quat& q) {
  const double n = q.norm();
  // Written as a negated comparison so that a NaN length gives the identity too.
  if (!(n > 1e-12)) return Quat::Identity();
  return Quat(q.coeffs() / n);
}

// T * R * S (the rotation made unit length first).
Eigen::Affine3d ToAffine(const Trs& trs) {
  Eigen::Affine3d m;
  m.fromPositionOrientationScale(trs.t, UnitOrIdentity(trs.r), trs.s);
  return m;
}

// Model-space transform of one bone, split into position, rotation and a
// uniform scale (in units of the output, so the unit conversion is not a
// scale).
struct ModelBone {
  Vec3 p = Vec3::Zero();
  Quat r = Quat::Identity();
  double s = 1.0;
  // The joint node's own (local) mean scale: what a root bone keeps, so that
  // the scale of folded ancestors (a unit conversion, say) only scales
  // positions.
  double ownScale = 1.0;
};

// Poses the node hierarchy of a scene at given times.
class Poser {
 public:
  // Keeps a reference to the scene and pointers into the animation, so both must outlive the
  // Poser. A null `anim` poses the rest pose at any time. The curve table is built once, so each
  // animation needs its own Poser.
  Poser(const Scene& scene, const Animation* anim) : scene_(scene) {
    // Nodes that matter: the joints and their ancestors, parents first.
    std::vector<char> needed(scene.nodes.size(), 0);
    for (int j : scene.joints) {
      // The climb stops at a node that is already marked, because its ancestors were marked along
      // with it. Shared ancestors are therefore walked once, however many joints hang below them.
      for (int n = j; n >= 0 && !needed[static_cast<size_t>(n)];
           n = scene.nodes[static_cast<size_t>(n)].parent) {
        needed[static_cast<size_t>(n)] = 1;
      }
    }
    std::vector<char> placed(scene.nodes.size(), 0);
    for (size_t i = 0; i < scene.nodes.size(); ++i) {
      if (needed[i]) Place(static_cast<int>(i), &placed);
    }
    // One row per node with a curve index for each path, -1 meaning the rest value. Pose reads
    // slots 0, 1 and 2 as translation, rotation and scale, so the values of Path must keep that
    // order.
    curves_.assign(scene.nodes.size(), std::array<int, 3>{-1, -1, -1});
    if (anim != nullptr) {
      for (size_t c = 0; c < anim->curves.size(); ++c) {
        const Curve& curve = anim->curves[c];
        if (curve.node < 0 || static_cast<size_t>(curve.node) >= scene.nodes.size()) continue;
        // A curve on a node that no joint depends on is dropped. It cannot move a bone, and it
        // must not stretch the time range that BakeClips takes from the relevant curves.
        if (!needed[static_cast<size_t>(curve.node)]) continue;
        curves_[static_cast<size_t>(curve.node)][static_cast<int>(curve.path)] =
            static_cast<int>(c);
        relevant_.push_back(&curve);
      }
    }
    anim_ = anim;
    world_.resize(scene.nodes.size());
    ownScale_.assign(scene.nodes.size(), 1.0);
    conversion_ = Eigen::Affine3d::Identity();
    // Unit and axes share one linear part, so positions and orientations are converted in a single
    // product. With a unit scale of 0.01, a joint at 150 along an axis ends up at 1.5.
    conversion_.linear() = scene.unitScale * UnitOrIdentity(scene.axisRotation).toRotationMatrix();
  }

  // Curves of the animation that move a joint or one of its ancestors.
  const std::vector<const Curve*>& RelevantCurves() const { return relevant_; }

  // Model-space bones (in joint order) at time t; `flags` collects
  // what the decomposition met (shear, mirror, degenerate axes).
  void Pose(double t, std::vector<ModelBone>* bones, Decomposed* flags) {
    for (int n : order_) {
      const Node& node = scene_.nodes[static_cast<size_t>(n)];
      // Starts from the rest pose each time. A curve replaces its part outright and is not added
      // to it, while parts without a curve stay at rest.
      Trs trs = node.rest;
      if (anim_ != nullptr) {
        const auto& idx = curves_[static_cast<size_t>(n)];
        double v[4];
        if (idx[0] >= 0) {
          EvaluateCurve(anim_->curves[static_cast<size_t>(idx[0])], t, v);
          trs.t = Vec3(v[0], v[1], v[2]);
        }
        if (idx[1] >= 0) {
          EvaluateCurve(anim_->curves[static_cast<size_t>(idx[1])], t, v);
          trs.r = Eigen::Map<const Quat>(v);
        }
        if (idx[2] >= 0) {
          EvaluateCurve(anim_->curves[static_cast<size_t>(idx[2])], t, v);
          trs.s = Vec3(v[0], v[1], v[2]);
        }
      }
      // The mean of absolute values, so a mirrored axis does not cancel another: (-1, 1, 1) gives
      // 1, not one third.
      ownScale_[static_cast<size_t>(n)] =
          (std::fabs(trs.s.x()) + std::fabs(trs.s.y()) + std::fabs(trs.s.z())) / 3.0;
      const Eigen::Affine3d local = ToAffine(trs);
      // order_ lists parents first, so the parent's entry already belongs to time t when it is
      // read here.
      world_[static_cast<size_t>(n)] =
          node.parent >= 0 ? world_[static_cast<size_t>(node.parent)] * local : local;
    }
    bones->resize(scene_.joints.size());
    for (size_t b = 0; b < scene_.joints.size(); ++b) {
      // The conversion's scale is part of this transform, so mb.s includes the unit factor. It
      // cancels when BakeClips divides a child's scale by its parent's; root bones use ownScale
      // instead.
      const Decomposed d = Decompose(conversion_ * world_[static_cast<size_t>(scene_.joints[b])]);
      // The flags are combined and never cleared here, so passing one object for all frames yields
      // one warning per animation. The caller must begin with a fresh one.
      flags->sheared |= d.sheared;
      flags->mirrored |= d.mirrored;
      flags->degenerate |= d.degenerate;
      ModelBone& mb = (*bones)[b];
      mb.p = d.t;
      mb.r = d.r;
      // Only the X scale can be negative, because Decompose puts any mirroring into the first
      // axis.
      const double s = (std::fabs(d.s.x()) + d.s.y() + d.s.z()) / 3.0;
      // The tolerance is relative to the mean, so a small unit scale does not hide a difference.
      // Scales of (1, 1, 1.001) have a mean of about 1.00033, and the third is off by 0.00067,
      // above the limit of 0.0001.
      if (std::fabs(std::fabs(d.s.x()) - s) > 1e-4 * s || std::fabs(d.s.y() - s) > 1e-4 * s ||
          std::fabs(d.s.z() - s) > 1e-4 * s) {
        nonUniform_ = true;
      }
      mb.s = s;
      mb.ownScale = ownScale_[static_cast<size_t>(scene_.joints[b])];
    }
  }

  bool NonUniform() const { return nonUniform_; }

 private:
  // Appends `n` and its unplaced ancestors to order_ from the top down. This gives parents first
  // even when the scene stores a child before its parent.
  void Place(int n, std::vector<char>* placed) {
    // Iterative: walk up to the first placed ancestor, then place downwards.
    std::vector<int> chain;
    for (int m = n; m >= 0 && !(*placed)[static_cast<size_t>(m)];
         m = scene_.nodes[static_cast<size_t>(m)].parent) {
      chain.push_back(m);
      (*placed)[static_cast<size_t>(m)] = 1;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) order_.push_back(*it);
  }

  const Scene& scene_;
  const Animation* anim_ = nullptr;
  std::vector<int> order_;
  std::vector<std::array<int, 3>> curves_;
  std::vector<const Curve*> relevant_;
  // Indexed by node, but filled only for the nodes in order_. The buffer is kept between calls to
  // avoid an allocation per frame.
  std::vector<Eigen::Affine3d> world_;
  std::vector<double> ownScale_;
  Eigen::Affine3d conversion_;  // axis conversion and unit scale, left of every world transform
  // Stays set once any pose has met such a scale, so it sums up all the frames sampled with this
  // Poser.
  bool nonUniform_ = false;
};

// Parent bone (index into scene.joints) of each joint: the nearest joint
// ancestor, or -1.
std::vector<int> JointParents(const Scene& scene) {
  // Steps over nodes that are not joints: with hips, helper and knee in a chain and only hips and
  // knee as joints, the knee's parent is the hips.
  std::map<int, int> boneOfNode;
  for (size_t b = 0; b < scene.joints.size(); ++b) {
    boneOfNode[scene.joints[b]] = static_cast<int>(b);
  }
  std::vector<int> parents(scene.joints.size(), -1);
  for (size_t b = 0; b < scene.joints.size(); ++b) {
    for (int n = scene.nodes[static_cast<size_t>(scene.joints[b])].parent; n >= 0;
         n = scene.nodes[static_cast<size_t>(n)].parent) {
      auto it = boneOfNode.find(n);
      if (it != boneOfNode.end()) {
        parents[b] = it->second;
        break;
      }
    }
  }
  return parents;
}

void WarnDecomposition(const Decomposed& flags, bool nonUniform, const std::string& what,
                       Report* report) {
  if (flags.degenerate) {
    report->Warn(what +
                 ": a bone's transform has a zero-length axis; its rotation is taken as "
                 "the identity");
  }
  if (flags.mirrored) {
    report->Warn(what +
                 ": a bone's transform is mirrored (negative scale); its X axis is "
                 "flipped to keep a rotation");
  }
  if (flags.sheared) {
    report->Warn(what + ": a bone's transform is sheared; the shear is dropped");
  }
  if (nonUniform) {
    report->Warn(what + ": a bone is scaled differently along its axes; the mean scale is kept");
  }
}

}  // namespace

// Splits m into parts for which T * R * S gives m back, as long as it has no shear. When an axis
// vanishes the function returns early with only the translation set, so callers must look at
// `degenerate`.
Decomposed Decompose(const Eigen::Affine3d& m) {
  Decomposed d;
  d.t = m.translation();
  Eigen::Matrix3d axis = m.linear();  // columns: where the unit axes go
  double len[3];
  for (int j = 0; j < 3; ++j) {
    len[j] = axis.col(j).norm();
    if (!(len[j] > 1e-12)) {
      d.degenerate = true;
      return d;
    }
  }
  // The triple product is the determinant, and it is negative for a reflection. Flipping X and
  // noting the sign in its length loses nothing: diag(-1, 1, 1) becomes the identity with scale
  // (-1, 1, 1).
  if (axis.col(0).cross(axis.col(1)).dot(axis.col(2)) < 0.0) {
    d.mirrored = true;
    axis.col(0) *= -1.0;
    len[0] = -len[0];
  }
  // Gram-Schmidt from the first axis; shear shows as a non-zero projection.
  const Vec3 x = axis.col(0) * (1.0 / std::fabs(len[0]));
  Vec3 y = axis.col(1) - x * x.dot(axis.col(1));
  // Compared with the length of the axis, so the limit applies to the cosine of the angle between
  // the axes whatever their scale. Columns (1, 0, 0) and (1, 1, 0) project by 1 and count as
  // sheared.
  if (std::fabs(x.dot(axis.col(1))) > 1e-4 * std::fabs(len[1])) d.sheared = true;
  const double ly = y.norm();
  // Nothing is left of the second axis when it is parallel to the first, and then no plane defines
  // the rotation.
  if (!(ly > 1e-12)) {
    d.degenerate = true;
    return d;
  }
  y *= 1.0 / ly;
  // Taking z from the cross product guarantees a right-handed matrix. The third column only serves
  // as a check: without shear, its projection on z equals its full length.
  const Vec3 z = x.cross(y);
  if (std::fabs(z.dot(axis.col(2)) - std::fabs(len[2])) > 1e-4 * std::fabs(len[2])) {
    d.sheared = true;
  }
  Eigen::Matrix3d r;
  r << x, y, z;
  d.r = UnitOrIdentity(Quat(r));
  d.s = Vec3(len[0], len[1], std::fabs(len[2]));
  return d;
}

// Writes c.comps numbers, so `out` needs room for four when the curve is a rotation. Outside the
// keys the first or last value is held, and rotations come out at unit length.
void EvaluateCurve(const Curve& c, double t, double* out) {
  const size_t n = c.times.size();
  const int m = c.comps;
  const bool cubic = c.interp == Interp::kCubic;
  // A cubic key stores in-tangent, value and out-tangent in a row. With three components the
  // stride is 9, the value starts at 3 and the out-tangent at 6.
  const size_t stride = static_cast<size_t>(cubic ? 3 * m : m);
  const size_t valueOffset = static_cast<size_t>(cubic ? m : 0);
  auto value = [&](size_t k) { return &c.values[k * stride + valueOffset]; };
  if (n == 0) {
    // A curve without keys gives the neutral value of its path: zero translation, identity
    // rotation or unit scale.
    for (int i = 0; i < m; ++i) out[i] = 0.0;
    if (c.path == Path::kRotation) out[3] = 1.0;
    if (c.path == Path::kScale) out[0] = out[1] = out[2] = 1.0;
    return;
  }
  if (n == 1 || t <= c.times[0]) {
    std::copy(value(0), value(0) + m, out);
  } else if (t >= c.times[n - 1]) {
    std::copy(value(n - 1), value(n - 1) + m, out);
  } else {
    // upper_bound finds the first key after t, and the one before it starts the segment: with
    // times 0, 1, 2 and t = 1, k is 1. The branches above have dealt with both ends, so key k + 1
    // exists.
    const size_t k =
        static_cast<size_t>(std::upper_bound(c.times.begin(), c.times.end(), t) - c.times.begin()) -
        1;
    const double t0 = c.times[k], t1 = c.times[k + 1];
    const double h = t1 - t0;
    const double s = (t - t0) / h;
    switch (c.interp) {
      case Interp::kStep:
        std::copy(value(k), value(k) + m, out);
        break;
      case Interp::kLinear:
        if (c.path == Path::kRotation) {
          // Shortest path: the slerp turns through the nearer of b and -b.
          const Quat a = UnitOrIdentity(Eigen::Map<const Quat>(value(k)));
          const Quat b = UnitOrIdentity(Eigen::Map<const Quat>(value(k + 1)));
          // The map writes through to `out`, so the assignment below stores the result without a
          // copy.
          Eigen::Map<Quat> q(out);
          q = UnitOrIdentity(a.slerp(s, b));
        } else {
          Lerp(value(k), value(k + 1), s, m, out);
        }
        break;
      case Interp::kCubic: {
        const double s2 = s * s, s3 = s2 * s;
        // Hermite weights. The tangents are per second and the weights expect a unit interval,
        // hence the factor h below. Halfway, h00 and h01 are 0.5 while h10 and h11 are 0.125 and
        // -0.125, so values 0 and 2 with zero tangents give 1.
        const double h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s;
        const double h01 = -2 * s3 + 3 * s2, h11 = s3 - s2;
        const double* v0 = value(k);
        const double* v1 = value(k + 1);
        const double* outTangent0 = &c.values[k * stride + 2 * static_cast<size_t>(m)];
        const double* inTangent1 = &c.values[(k + 1) * stride];
        for (int i = 0; i < m; ++i) {
          out[i] = h00 * v0[i] + h10 * h * outTangent0[i] + h01 * v1[i] + h11 * h * inTangent1[i];
        }
        break;
      }
    }
  }
  // Held keys, steps and cubic blends reach this point with whatever length the keys gave them, so
  // the rotation is normalised here for all of them.
  if (c.path == Path::kRotation) {
    Eigen::Map<Quat> q(out);
    q = UnitOrIdentity(q);
  }
}

namespace {

// Why the skeleton needs a fixed root added above it, or "" when it does not:
// the library takes bone 0 as the model's origin, so a first joint away from
// it, turned or moving would lose its first segment, and a second root
// joint would hang from the first.
std::string WhyARoot(const Scene& scene, const std::vector<int>& parents,
                     const std::vector<ModelBone>& model) {
  const ModelBone& first = model[0];
  // The first reason found is returned and ends up in the note to the user. The distance is in
  // output units, after the unit conversion.
  if (first.p.norm() > 1e-6) return "is away from the origin";
  // The absolute value is used because q and -q are the same rotation, so w near -1 means unturned
  // as well.
  if (std::fabs(std::fabs(first.r.w()) - 1.0) > 1e-9) return "is turned";
  for (const Animation& anim : scene.animations) {
    for (const Curve& c : anim.curves) {
      // A curve on the first joint is enough; its keys are not compared, so one that holds a
      // constant value counts too.
      if (c.node == scene.joints[0]) return "moves in " + anim.label;
    }
  }
  for (size_t j = 1; j < parents.size(); ++j) {
    if (parents[j] < 0) return "is one of several root joints";
  }
  return "";
}

// The name of the added root: "root", unless a joint has it already.
std::string RootName(const Scene& scene) {
  std::string name = kRootBoneName;
  // Tries "root", "root1", "root2" and so on. The loop ends because the scene has finitely many
  // joints.
  for (int k = 1;; ++k) {
    bool taken = false;
    for (int j : scene.joints) taken = taken || scene.nodes[static_cast<size_t>(j)].name == name;
    if (!taken) return name;
    name = std::string(kRootBoneName) + std::to_string(k);
  }
}

}  // namespace

bool BakeSkeleton(const Scene& scene, const Options& options, Report* report,
                  BakedSkeleton* skeleton, std::string* error) {
  if (scene.joints.empty()) {
    *error = scene.file + ": no bones to import";
    return false;
  }
  if (scene.joints.size() > kMaxBones) {
    *error = scene.file + ": " + std::to_string(scene.joints.size()) +
             " bones; a skeleton has at most " + std::to_string(kMaxBones);
    return false;
  }
  const std::vector<int> parents = JointParents(scene);
  // Without an animation the result is the rest pose, and the time passed to Pose has no effect.
  Poser poser(scene, nullptr);
  std::vector<ModelBone> model;
  Decomposed flags;
  poser.Pose(0.0, &model, &flags);
  WarnDecomposition(flags, poser.NonUniform(), scene.file + " (rest pose)", report);
  // options.addRoot has three settings: negative adds a root only when WhyARoot finds a reason,
  // zero never adds one, positive always does.
  const std::string why = options.addRoot < 0 ? WhyARoot(scene, parents, model) : "";
  const bool addRoot = options.addRoot > 0 || !why.empty();
  // Bone numbers are joint indices plus this offset, here and in BakeClips.
  const size_t offset = addRoot ? 1 : 0;
  const size_t count = scene.joints.size() + offset;
  // Tested again because the added root counts: 4096 joints pass the first test but make 4097
  // bones.
  if (count > kMaxBones) {
    *error = scene.file + ": " + std::to_string(count) + " bones; a skeleton has at most " +
             std::to_string(kMaxBones);
    return false;
  }
  // A root that was asked for must be called "root", and a clash is an error in the loop below.
  // One added automatically takes the first free name instead.
  const std::string rootName = options.addRoot > 0 ? kRootBoneName : RootName(scene);

  skeleton->names.clear();
  skeleton->parents.clear();
  skeleton->modelPositions.clear();
  skeleton->modelRotations.clear();
  skeleton->addedRoot = addRoot;
  if (addRoot) {
    skeleton->names.push_back(rootName);
    // A bone that is its own parent marks a root, and bone 0 is its own parent here.
    skeleton->parents.push_back(0);
    skeleton->modelPositions.push_back(Vec3::Zero());
    skeleton->modelRotations.push_back(Quat::Identity());
  }
  for (size_t b = 0; b < scene.joints.size(); ++b) {
    const std::string& name = scene.nodes[static_cast<size_t>(scene.joints[b])].name;
    if (options.addRoot > 0 && name == kRootBoneName) {
      *error = scene.file + ": a bone is already named \"root\"; --add-root cannot add another";
      return false;
    }
    skeleton->names.push_back(name);
    const int id = static_cast<int>(b + offset);
    // With an added root, joint 0 becomes bone 1 under bone 0, and a joint below it becomes bone 2
    // under bone 1. Without one, a joint that has no parent joint names itself as parent.
    skeleton->parents.push_back(parents[b] >= 0 ? parents[b] + static_cast<int>(offset)
                                                : (addRoot ? 0 : id));
    skeleton->modelPositions.push_back(model[b].p);
    skeleton->modelRotations.push_back(model[b].r);
  }
  if (!why.empty()) {
    // A reason implies an added root, so names[0] is that root and names[1] the first joint.
    report->Note("bone 0 \"" + rootName + "\" was added at the origin above \"" +
                 skeleton->names[1] + "\", which " + why + " (--no-add-root leaves it out)");
  }
  if (!addRoot && skeleton->parents[0] != 0) {
    report->Warn(scene.file + ": bone 0 (\"" + skeleton->names[0] +
                 "\") is not the skeleton's root; the library treats bone 0 as the root in "
                 "model-space queries (use --add-root)");
  }
  return true;
}

// The scene may come from another file than the skeleton. Its bones must match by name and parent,
// but their order may differ, so poses are written through idOfJoint. On failure, clips finished
// earlier stay in `clips`.
bool BakeClips(const Scene& scene, const Options& options, const BakedSkeleton& skeleton,
               Report* report, std::vector<BakedClip>* clips, std::string* error) {
  const size_t offset = skeleton.addedRoot ? 1 : 0;
  const size_t boneCount = skeleton.names.size();
  // Bone id of each joint of this scene, matched by name.
  std::map<std::string, int> idOfName;
  // The added root is left out, so no joint of the scene can be mapped onto it.
  for (size_t b = offset; b < boneCount; ++b) idOfName[skeleton.names[b]] = static_cast<int>(b);
  std::vector<int> idOfJoint(scene.joints.size(), -1);
  std::vector<char> covered(boneCount, 0);
  const std::vector<int> parents = JointParents(scene);
  for (size_t j = 0; j < scene.joints.size(); ++j) {
    const std::string& name = scene.nodes[static_cast<size_t>(scene.joints[j])].name;
    auto it = idOfName.find(name);
    if (it == idOfName.end()) {
      *error = scene.file + ": bone \"" + name + "\" is not a bone of the first file's skeleton";
      return false;
    }
    idOfJoint[j] = it->second;
    covered[static_cast<size_t>(it->second)] = 1;
  }
  // A separate pass, because a parent's bone number may be assigned after the child's. Parents are
  // compared as skeleton numbers, using the rule by which BakeSkeleton stored them.
  for (size_t j = 0; j < scene.joints.size(); ++j) {
    const int id = idOfJoint[j];
    const int expected = skeleton.parents[static_cast<size_t>(id)];
    const int got = parents[j] >= 0 ? idOfJoint[static_cast<size_t>(parents[j])]
                                    : (skeleton.addedRoot ? 0 : id);
    if (expected != got) {
      *error = scene.file + ": bone \"" + skeleton.names[static_cast<size_t>(id)] +
               "\" has parent \"" + skeleton.names[static_cast<size_t>(got)] + "\" but \"" +
               skeleton.names[static_cast<size_t>(expected)] + "\" in the first file's skeleton";
      return false;
    }
  }
  // The loops above show that every joint has a bone; this one shows that every bone has a joint.
  // Otherwise a bone would silently keep its default pose in all frames.
  for (size_t b = offset; b < boneCount; ++b) {
    if (!covered[b]) {
      *error = scene.file + ": the first file's bone \"" + skeleton.names[b] + "\" is missing";
      return false;
    }
  }

  for (const Animation& anim : scene.animations) {
    Poser poser(scene, &anim);
    const auto& curves = poser.RelevantCurves();
    if (curves.empty()) {
      report->Warn(anim.origin + ": " + anim.label + " moves no bone; skipped");
      continue;
    }
    // The range spans all relevant curves: keys over 0 to 1 s and 0.5 to 2 s give 0 to 2 s. Each
    // curve must have at least one key for front() and back().
    double start = curves[0]->times.front(), end = curves[0]->times.back();
    for (const Curve* c : curves) {
      start = std::min(start, c->times.front());
      end = std::max(end, c->times.back());
    }
    // Kept untrimmed for the messages and for telling annotations cut off by --from/--to from
    // those that were never inside the animation.
    const double sourceStart = start, sourceEnd = end;
    if (options.hasFrom) start = std::max(start, options.from);
    if (options.hasTo) end = std::min(end, options.to);
    // An end equal to the start is allowed and gives a clip of one frame.
    if (end < start) {
      char buf[160];
      std::snprintf(buf, sizeof buf, " runs from %.6g s to %.6g s; --from/--to leave nothing",
                    sourceStart, sourceEnd);
      *error = anim.origin + ": " + anim.label + buf;
      return false;
    }
    const double length = end - start;
    if (length > kMaxClipSeconds) {
      *error = anim.origin + ": " + anim.label + " lasts " + std::to_string(length) +
               " s; a clip lasts at most 3600 s (use --from/--to)";
      return false;
    }
    // A whole number of frames covering the source: the length rounded up to
    // the next frame (the part past the last key holds it).
    const double exact = length * options.rate;
    // At 30 frames per second, 1.01 s is 30.3 frames, rounded up to 31 intervals and thus 32
    // frames. The small allowance keeps 30.0000001 from becoming 31 intervals, and a length of
    // zero gives one frame.
    const size_t frames = static_cast<size_t>(std::ceil(exact - 1e-6)) + 1;
    // Tested before the frames are allocated, so an oversized clip is refused without taking the
    // memory first.
    if (frames * boneCount > kMaxBoneSamples) {
      *error = anim.origin + ": " + anim.label + " gives " + std::to_string(frames) +
               " frames of " + std::to_string(boneCount) + " bones, above the clip limit of " +
               std::to_string(kMaxBoneSamples) + " bone samples (lower --rate or use --from/--to)";
      return false;
    }

    BakedClip clip;
    clip.name = anim.name;
    clip.fileName = ClipFileStem(anim.name) + (options.compactClips ? ".ancl" : ".json");
    clip.label = anim.label;
    clip.origin = anim.origin;
    clip.rate = options.rate;
    // Each pose starts at BonePose's defaults. No joint maps to an added root, so it keeps them in
    // every frame.
    clip.frames.assign(frames, std::vector<BonePose>(boneCount));
    std::vector<ModelBone> model;
    Decomposed flags;
    for (size_t f = 0; f < frames; ++f) {
      // Computed from the frame number and not by adding up steps, so rounding errors do not grow
      // along the clip.
      const double t = start + static_cast<double>(f) / options.rate;
      poser.Pose(t, &model, &flags);
      std::vector<BonePose>& out = clip.frames[f];
      for (size_t j = 0; j < scene.joints.size(); ++j) {
        BonePose& bp = out[static_cast<size_t>(idOfJoint[j])];
        const ModelBone& mb = model[j];
        if (parents[j] >= 0) {
          const ModelBone& pm = model[static_cast<size_t>(parents[j])];
          // The model rotation has unit length, so the conjugate is its inverse.
          const Quat inv = pm.r.conjugate();
          bp.r = UnitOrIdentity(inv * mb.r);
          // The offset is turned into the parent's axes but not divided by the parent's scale, so
          // it is the distance as posed, in output units.
          bp.t = inv * (mb.p - pm.p);
          // Both scales contain the unit factor, which cancels: 0.01 over 0.01 gives 1. A parent
          // scaled to almost nothing would blow up the quotient, so the bone's own value is used
          // then.
          bp.s = pm.s > 1e-12 ? mb.s / pm.s : mb.s;
        } else {
          bp.r = mb.r;
          bp.t = mb.p;
          bp.s = mb.ownScale;
        }
      }
      // Keep each bone's quaternion on the side of the previous frame's.
      if (f > 0) {
        for (size_t b = 0; b < boneCount; ++b) {
          // q and -q are the same rotation, but blending between them by components would pass
          // near zero or go the long way round. The previous frame is already adjusted, so the
          // choice carries on through the clip.
          if (out[b].r.dot(clip.frames[f - 1][b].r) < 0.0) out[b].r.coeffs() *= -1.0;
        }
      }
      for (const BonePose& bp : out) {
        if (std::fabs(bp.s - 1.0) > 1e-5) clip.withScale = true;
      }
    }
    WarnDecomposition(flags, poser.NonUniform(), anim.origin + ": " + anim.label, report);

    // The time of the last frame, which can lie slightly past `length` because the frame count was
    // rounded up.
    const double clipLength = static_cast<double>(frames - 1) / options.rate;
    // Moves annotation times so that the clip starts at 0. Returns false with *error set when a
    // time was never inside the animation.
    auto rebase = [&](const std::vector<Annotation>& in, std::vector<Annotation>* out,
                      const char* kind) -> bool {
      for (size_t i = 0; i < in.size(); ++i) {
        const Annotation& a = in[i];
        const bool trimmed = options.hasFrom || options.hasTo;
        if (a.time < start - 1e-9 || a.time > end + 1e-9) {
          // With trimming, an annotation inside the source but outside the kept part is dropped
          // without a message; only one outside the source is an error.
          if (trimmed && a.time >= sourceStart - 1e-9 && a.time <= sourceEnd + 1e-9) continue;
          char buf[200];
          std::snprintf(buf, sizeof buf,
                        " %s %zu: time %.6g s lies outside the animation (%.6g s to %.6g s)", kind,
                        i, a.time, sourceStart, sourceEnd);
          *error = anim.origin + ": " + anim.label + buf;
          return false;
        }
        Annotation r = a;
        // With a start of 1 s, an event at 1.5 s moves to 0.5 s. The clamp removes the tiny
        // overshoot that the tolerance above lets through.
        r.time = std::min(std::max(a.time - start, 0.0), clipLength);
        out->push_back(r);
      }
      return true;
    };
    if (!rebase(anim.markers, &clip.markers, "sync marker") ||
        !rebase(anim.events, &clip.events, "event")) {
      return false;
    }
    clips->push_back(std::move(clip));
  }
  return true;
}

// Replaces each byte outside the accepted set with an underscore, so slashes cannot form
// directories: "run/fast 2" becomes "run_fast_2". A UTF-8 character gives one underscore per byte.
std::string ClipFileStem(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    out.push_back(keep ? c : '_');
  }
  // Catches the empty name and names made of dots alone, among them "." and "..", which stand for
  // directories.
  if (out.find_first_not_of('.') == std::string::npos) out = "animation";
  return out;
}

}  // namespace animimport
