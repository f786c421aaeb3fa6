// animctrl-import: resampling against the source curves, annotations,
// malformed files, and real files from Debian's assimp-testmodels.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "eco_util.h"
#include "host/clip_mgr.h"
#include "pose/blend.h"
#include "pose/bone_data.h"
#include "support/rotation_util.h"

namespace {

using ecotest::Q;
using ecotest::RefCurve;
using ecotest::Rigid;
using ecotest::V;

// Runs the importer as a separate process on generated or installed model files and compares its
// output with poses computed here by other means. Rig builds a small glTF skeleton and keeps the
// same rest poses and curves in memory, CurveMaker fills it with seeded random keys, and Errors
// gathers the worst deviation over a whole clip. A typical test adds animations to a Rig, writes
// the file, runs the tool with ImportArgs, then reads the JSON back or loads it through the clip
// manager. The manager is shared by the process, so tests that use it put its root path back at
// the end.
constexpr double kMaxPositionError = 1e-4;  // metres: 0.1 mm
constexpr double kMaxAngleError = 0.1;      // degrees

// ---- The rig: a glTF skeleton whose root joint hangs below a non-joint
// "Armature" node, with a non-joint helper between two joints, one joint
// given by a matrix, and skin joints listed out of hierarchy order.
//
//   node 0 Armature (not a joint)  T(0.1, 0, 0.2) R(30 deg about Y)
//     node 1 hips   joint 0
//       node 2 spine  joint 2 (matrix: T(0, 0.2, 0.01) R(15 deg about X))
//         node 3 helper (not a joint) T(0, 0.1, 0) R(10 deg about Z)
//           node 4 head  joint 1
//         node 5 arm    joint 3
struct Rig {
  // The document that gets written to disk. The vectors below describe the same skeleton for
  // computing expected poses, so a change to one side has to be made on the other as well.
  ecotest::Gltf gltf;
  // Indexed by node number, like parent and isJoint. Parents come before their children, which
  // lets a single forward pass build model transforms.
  std::vector<Rigid> rest;
  std::vector<int> parent;
  // Bone 1 is node 4 (head) and bone 2 is node 2 (spine), so a child is listed ahead of its
  // parent. The order has to match the joints array written into the skin.
  std::vector<int> joints;  // node of each bone id
  std::vector<bool> isJoint;
  struct Anim {
    std::string name;
    std::vector<RefCurve> curves;
  };
  // Position in this list is the animation index that NodePose, BonePose, Start and End take. It
  // equals the index in the file only while animations that need expected poses are added through
  // AddAnimation.
  std::vector<Anim> anims;

  // Nodes are appended in the order 0 to 5, because the children lists, the scene and the skin
  // refer to them by position.
  Rig() {
    const Q armR = ecotest::QAxisAngle(0, 1, 0, 30 * M_PI / 180);
    const Q spineR = ecotest::QAxisAngle(1, 0, 0, 15 * M_PI / 180);
    const Q helperR = ecotest::QAxisAngle(0, 0, 1, 10 * M_PI / 180);
    rest = {{{0.1, 0, 0.2}, armR},  {{0, 0.9, 0}, {}},     {{0, 0.2, 0.01}, spineR},
            {{0, 0.1, 0}, helperR}, {{0, 0.12, 0.02}, {}}, {{0.18, 0.05, 0}, {}}};
    parent = {-1, 0, 1, 2, 3, 2};
    joints = {1, 4, 2, 5};
    isJoint = {false, true, true, false, true, true};
    auto trs = [](const Rigid& r) {
      char buf[256];
      // Nine significant digits are enough to carry any float through text and back unchanged, so
      // printing adds no error at float precision.
      std::snprintf(buf, sizeof buf,
                    "\"translation\": [%.9g, %.9g, %.9g], \"rotation\": [%.9g, %.9g, %.9g, %.9g]",
                    r.t.x, r.t.y, r.t.z, r.r.x, r.r.y, r.r.z, r.r.w);
      return std::string(buf);
    };
    gltf.Append("/nodes", "{\"name\": \"Armature\", " + trs(rest[0]) + ", \"children\": [1]}");
    gltf.Append("/nodes", "{\"name\": \"hips\", " + trs(rest[1]) + ", \"children\": [2]}");
    // The spine's rest as a column-major matrix.
    {
      const Rigid& s = rest[2];
      // The rotated unit axes are the columns of the rotation matrix. Written column after column,
      // with the translation as the fourth, they give the order glTF asks for.
      const V ex = ecotest::QRotate(s.r, {1, 0, 0}), ey = ecotest::QRotate(s.r, {0, 1, 0}),
              ez = ecotest::QRotate(s.r, {0, 0, 1});
      char buf[512];
      std::snprintf(buf, sizeof buf,
                    "{\"name\": \"spine\", \"matrix\": [%.9g, %.9g, %.9g, 0, %.9g, %.9g, %.9g, 0, "
                    "%.9g, %.9g, %.9g, 0, %.9g, %.9g, %.9g, 1], \"children\": [3, 5]}",
                    ex.x, ex.y, ex.z, ey.x, ey.y, ey.z, ez.x, ez.y, ez.z, s.t.x, s.t.y, s.t.z);
      gltf.Append("/nodes", buf);
    }
    gltf.Append("/nodes", "{\"name\": \"helper\", " + trs(rest[3]) + ", \"children\": [4]}");
    gltf.Append("/nodes", "{\"name\": \"head\", " + trs(rest[4]) + "}");
    gltf.Append("/nodes", "{\"name\": \"arm\", " + trs(rest[5]) + "}");
    // Only the Armature is a scene root; the other five nodes are reached through children lists.
    gltf.Set("/scenes/0/nodes", "[0]");
    gltf.Append("/skins", "{\"joints\": [1, 4, 2, 5]}");
  }

  // Adds the animation to the file and to the in-memory copy, and returns its index. The name goes
  // between quotes as it stands, so it must need no JSON escaping, while extras is pasted in as
  // raw JSON and left out when empty.
  int AddAnimation(const std::string& name, std::vector<RefCurve> curves,
                   const std::string& extras = "") {
    const int a = gltf.Append("/animations",
                              "{\"name\": \"" + name + "\", \"channels\": [], \"samplers\": []" +
                                  (extras.empty() ? "" : ", \"extras\": " + extras) + "}");
    // Channels and samplers are added in the order of the curves, so curve 2 becomes channel 2.
    // The curves are stored only after this loop, which keeps any change AddCurve makes to them
    // through the pointer.
    for (RefCurve& c : curves) gltf.AddCurve(a, &c);
    anims.push_back({name, curves});
    return a;
  }

  // The node's local transform and scale at time t of animation `a`.
  void NodePose(int a, int node, double t, Rigid* out, double* scale) const {
    *out = rest[static_cast<size_t>(node)];
    *scale = 1.0;
    // The pose begins as the rest pose, and each matching curve overwrites just its own property.
    // A node with only a rotation curve therefore keeps its rest translation, and a node with no
    // curve, such as the spine, stays at rest.
    for (const RefCurve& c : anims[static_cast<size_t>(a)].curves) {
      if (c.node != node) continue;
      const std::vector<double> v = c.At(t);
      if (c.path == "translation") out->t = {v[0], v[1], v[2]};
      if (c.path == "rotation") out->r = {v[0], v[1], v[2], v[3]};
      if (c.path == "scale") *scale = v[0];  // the rig only scales uniformly, on a leaf
    }
  }

  // Expected local pose of bone `bone`: the joint's transform composed with
  // those of the non-joint nodes between it and its parent joint (or the
  // scene root).
  void BonePose(int a, int bone, double t, Rigid* out, double* scale) const {
    // The skin gives bones their ids, while the hierarchy is stored by node, so the bone id is
    // turned into a node first.
    int node = joints[static_cast<size_t>(bone)];
    NodePose(a, node, t, out, scale);
    // The walk stops at the first joint or past the scene root. For the head (node 4) it folds in
    // the helper (node 3) and stops at the spine (node 2). For the hips (node 1) it folds in the
    // Armature and ends at parent -1.
    for (int p = parent[static_cast<size_t>(node)]; p >= 0 && !isJoint[static_cast<size_t>(p)];
         p = parent[static_cast<size_t>(p)]) {
      Rigid up;
      double s;
      // The scale of a folded node is read but dropped, so expected poses are right only while
      // non-joint nodes are unscaled.
      NodePose(a, p, t, &up, &s);
      *out = ecotest::Compose(up, *out);
    }
  }

  // The earliest first key over all curves, which is where the clip's frame 0 lies. The walk's
  // curves begin at 0, 0.05, 0.1, 0, 0.02, 0 and 0.3 s, giving 0. With no curves the result is the
  // starting value 1e9.
  double Start(int a) const {
    double s = 1e9;
    for (const RefCurve& c : anims[static_cast<size_t>(a)].curves) s = std::min(s, c.times.front());
    return s;
  }
  // The latest last key over all curves. Curves that finish earlier hold their last value up to
  // this time, so the longest curve sets the clip's length.
  double End(int a) const {
    double e = 0;
    for (const RefCurve& c : anims[static_cast<size_t>(a)].curves) e = std::max(e, c.times.back());
    return e;
  }
};

// Random curves. Key times are strictly increasing from `start`; successive
// rotation keys differ by at most 60 degrees.
class CurveMaker {
 public:
  // The seed fixes the stream of random numbers, and every draw moves it on. Adding or reordering
  // draws therefore changes all curves made later from the same object.
  explicit CurveMaker(uint32_t seed) : rng_(seed) {}

  // Several callers draw more than once within one argument list, where C++ leaves the order of
  // evaluation open. The curves can thus differ between compilers, which is why tests compare with
  // the curve itself and not with stored numbers.
  double U(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  // Makes `keys` times, the first being `start`. With a grid step, gaps are whole multiples of it,
  // so keys can be placed where output frames will fall; without one, gaps are random between 0.08
  // and 0.35 s.
  std::vector<double> Times(double start, int keys, double gridStep = 0.0) {
    std::vector<double> t{start};
    for (int k = 1; k < keys; ++k) {
      if (gridStep > 0.0) {
        // The floor of a number from 1 up to 5 gives 1, 2, 3 or 4 steps. At a step of 1/30 s the
        // keys are therefore 33 to 133 ms apart, and the gap cannot be zero.
        t.push_back(t.back() + gridStep * std::floor(U(1, 5)));
      } else {
        t.push_back(t.back() + U(0.08, 0.35));
      }
    }
    return t;
  }

  Q RandomRotation() {
    // Adding 2.5 puts the axis's z between 1.5 and 3.5, so the axis cannot have zero length. The
    // angle covers the whole circle.
    return ecotest::QAxisAngle(U(-1, 1), U(-1, 1), U(-1, 1) + 2.5, U(-M_PI, M_PI));
  }

  // Builds one curve with a random value for each key time. maxStepDeg limits the turn between
  // neighbouring rotation keys and has no effect on the other paths.
  RefCurve Make(int node, const std::string& path, const std::string& interp,
                const std::vector<double>& times, double maxStepDeg = 60) {
    RefCurve c;
    c.node = node;
    c.path = path;
    c.interp = interp;
    // Rotations are quaternions with four components; translation and scale have three.
    c.comps = path == "rotation" ? 4 : 3;
    c.times = times;
    // Drawn for every path, even where it goes unused, so a translation curve also uses up these
    // random numbers.
    Q q = RandomRotation();
    for (size_t k = 0; k < times.size(); ++k) {
      std::vector<double> value;
      if (path == "rotation") {
        if (k > 0) {
          // Each key is the one before it turned a little further, not a fresh rotation, which
          // keeps the arc between keys short and the way round unambiguous. The axis's z of at
          // least 0.2 keeps it from being zero, and normalising stops length errors from building
          // up along the curve.
          q = ecotest::QNorm(ecotest::QMul(q, ecotest::QAxisAngle(U(-1, 1), U(-1, 1), U(0.2, 1),
                                                                  U(0, maxStepDeg) * M_PI / 180)));
        }
        value = {q.x, q.y, q.z, q.w};
      } else if (path == "scale") {
        // The same factor on all three axes, since NodePose reads only the first component and the
        // clip holds a single scale number per bone.
        const double s = U(0.8, 1.25);
        value = {s, s, s};
      } else {
        value = {U(-0.5, 0.5), U(-0.5, 0.5), U(-0.5, 0.5)};
      }
      // A cubic key is stored as in-tangent, value, out-tangent, so a translation key has nine
      // numbers with the value at positions 3 to 5.
      if (interp == "CUBICSPLINE") {
        std::vector<double> key;
        for (int part = 0; part < 3; ++part) {
          for (int i = 0; i < c.comps; ++i) {
            // Scale tangents are zero because random ones would differ between axes and make the
            // scale uneven between keys. Other paths get random tangents, so the curve can swing
            // beyond its key values.
            key.push_back(part == 1 ? value[static_cast<size_t>(i)]
                                    : (path == "scale" ? 0.0 : U(-0.6, 0.6)));
          }
        }
        c.values.push_back(key);
      } else {
        c.values.push_back(value);
      }
    }
    return c;
  }

 private:
  std::mt19937 rng_;
};

// The walk: every interpolation on every kind of property, keys at random
// times, curves starting and ending at different times.
std::vector<RefCurve> WalkCurves(CurveMaker* m) {
  // The list's order and key counts matter beyond this function: the malformed-file cases edit
  // channels, samplers and accessors by index, counting on 8 hips translation keys first and 7
  // hips rotation keys second. A braced list is evaluated left to right, so the random draws also
  // follow this order.
  return {m->Make(1, "translation", "LINEAR", m->Times(0.0, 8)),
          m->Make(1, "rotation", "LINEAR", m->Times(0.05, 7)),
          m->Make(4, "rotation", "CUBICSPLINE", m->Times(0.1, 6), 40),
          m->Make(4, "translation", "STEP", m->Times(0.0, 5)),
          m->Make(5, "translation", "CUBICSPLINE", m->Times(0.02, 6)),
          m->Make(5, "rotation", "STEP", m->Times(0.0, 6)),
          m->Make(5, "scale", "LINEAR", m->Times(0.3, 4))};
}

// Keeps the largest error of each kind over all calls to Add, so a test can check many frames and
// assert once at the end.
struct Errors {
  double position = 0, angle = 0, scale = 0;
  // `got` follows the clip's layout for one bone: position x, y, z, then quaternion x, y, z, w,
  // then an optional scale.
  void Add(const Rigid& want, double wantScale, const std::vector<double>& got) {
    position = std::max(position, ecotest::Dist(want.t, {got[0], got[1], got[2]}));
    angle = std::max(angle, ecotest::AngleDeg(want.r, {got[3], got[4], got[5], got[6]}));
    // Seven numbers mean the bone has no scale, which counts as 1. Callers that pass seven are
    // thus checked against a wanted scale of 1.
    const double s = got.size() > 7 ? got[7] : 1.0;
    scale = std::max(scale, std::fabs(s - wantScale));
  }
};

// Builds the command line for one input file. The options in `more` go last, after the fixed ones.
std::vector<std::string> ImportArgs(const std::string& file, const std::string& out,
                                    std::vector<std::string> more = {}) {
  // These tests read the clips as JSON text, and the skeleton as the file
  // gives it unless they ask for the root bone.
  std::vector<std::string> args{file, "--out", out, "-q", "--clip-format", "json"};
  // The two root options are opposites, so the default is added only when the caller has not asked
  // for a root. Without it, bone ids would be shifted by one against Rig's joints.
  if (std::find(more.begin(), more.end(), "--add-root") == more.end()) {
    args.push_back("--no-add-root");
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---- Resampling -------------------------------------------------------------------------------

class ImportResample : public testing::TestWithParam<double> {};

// Every written frame is the source pose at its time, for every rate,
// whatever the interpolation, through the folded non-joint nodes, the
// matrix-given joint (rest padding) and the out-of-order joint list.
TEST_P(ImportResample, FramesAreTheSourceCurvesAtTheFrameTimes) {
  ECO_REQUIRE_IMPORTER();
  const double rate = GetParam();
  ecotest::TempDir dir;
  Rig rig;
  CurveMaker maker(1234);
  rig.AddAnimation("walk", WalkCurves(&maker));
  rig.gltf.Write(dir / "rig.gltf");
  char rateText[32];
  // Formatted with %g so that 7.5 reaches the tool as 7.5 and 30 as plain 30.
  std::snprintf(rateText, sizeof rateText, "%g", rate);
  const auto r =
      ecotest::Run(ecotest::ImportTool(),
                   ImportArgs(dir / "rig.gltf", dir / "out", {"--rate", rateText}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  const auto bones = ecotest::ReadBones(dir / "out/skeleton.json");
  ASSERT_EQ(bones.size(), 4u);
  // Bones come in the skin's joint order, not in hierarchy order.
  const std::vector<std::string> names{"hips", "head", "spine", "arm"};
  // The root names itself as parent. The head's parent is bone 2, the spine, although its node
  // hangs from the helper, because nodes that are not joints drop out of the skeleton. A parent's
  // id can be higher than its child's.
  const std::vector<int> parents{0, 2, 0, 2};
  for (size_t b = 0; b < 4; ++b) {
    EXPECT_EQ(bones[b].id, static_cast<int>(b));
    EXPECT_EQ(bones[b].name, names[b]);
    EXPECT_EQ(bones[b].parent, parents[b]) << names[b];
  }

  const ecotest::OutClip clip = ecotest::ReadClip(dir / "out/clips/walk.json");
  EXPECT_EQ(clip.boneCount, 4);
  EXPECT_DOUBLE_EQ(clip.rate, rate);
  const double start = rig.Start(0), end = rig.End(0);
  // The length is rounded up to whole intervals, plus one for the frame at the start. Taking off
  // 1e-6 keeps rounding noise from adding a frame: 2 s at 30 Hz may come out as 60.0000000001 and
  // must still give 61 frames, not 62.
  const size_t frames = static_cast<size_t>(std::ceil((end - start) * rate - 1e-6)) + 1;
  ASSERT_EQ(clip.frames.size(), frames);
  Errors err;
  for (size_t f = 0; f < frames; ++f) {
    ASSERT_EQ(clip.frames[f].size(), 4u);
    // Time is computed from the frame number and not by adding steps, so no error builds up. The
    // last frame can lie past `end`, where the curves' held last values are expected.
    const double t = start + static_cast<double>(f) / rate;
    for (int b = 0; b < 4; ++b) {
      Rigid want;
      double s;
      rig.BonePose(0, b, t, &want, &s);
      // Only the arm is scaled, yet all four bones carry the eighth number.
      ASSERT_EQ(clip.frames[f][static_cast<size_t>(b)].size(), 8u) << "the arm is scaled";
      err.Add(want, s, clip.frames[f][static_cast<size_t>(b)]);
    }
  }
  EXPECT_LT(err.position, kMaxPositionError);
  EXPECT_LT(err.angle, kMaxAngleError);
  EXPECT_LT(err.scale, 1e-5);
}

// The whole test runs once per rate. The fractional 7.5 Hz would expose a rate cut down to an
// integer, and its wide frame gap skips over some keys entirely.
INSTANTIATE_TEST_SUITE_P(Rates, ImportResample, testing::Values(30.0, 24.0, 60.0, 7.5));

// The bind pose in the definition is the rest pose in model space: the
// spine's matrix row 3 is its model position, rows 0-2 its axes.
TEST(ImportSkeleton, BindMatricesAreRestPoseInModelSpace) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  Rig rig;
  CurveMaker maker(5);
  // The walk moves the hips away from their rest position from the first key on, so a bind pose
  // taken from frame 0 instead of the nodes' rest would fail here.
  rig.AddAnimation("walk", WalkCurves(&maker));
  rig.gltf.Write(dir / "rig.gltf");
  const auto r =
      ecotest::Run(ecotest::ImportTool(), ImportArgs(dir / "rig.gltf", dir / "out"), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto bones = ecotest::ReadBones(dir / "out/skeleton.json");
  ASSERT_EQ(bones.size(), 4u);
  // Model transforms: compose every node from the scene root.
  std::vector<Rigid> model(rig.rest.size());
  // Every node is composed, including the two that are not joints, because their transforms are
  // part of the joints' place in model space. A parent's result is ready when its child needs it,
  // as parents have lower node numbers.
  for (size_t n = 0; n < rig.rest.size(); ++n) {
    model[n] = rig.parent[n] < 0
                   ? rig.rest[n]
                   : ecotest::Compose(model[static_cast<size_t>(rig.parent[n])], rig.rest[n]);
  }
  for (size_t b = 0; b < 4; ++b) {
    const Rigid& want = model[static_cast<size_t>(rig.joints[b])];
    const auto& m = bones[b].matrix;
    // Elements 12 to 14 are row 3 of the matrix, which holds the translation.
    EXPECT_LT(ecotest::Dist(want.t, {m[12], m[13], m[14]}), 1e-5) << bones[b].name;
    // Row r of the matrix must be where the joint's rotation takes unit axis r. Comparing axes
    // also catches a transposed matrix, which for a rotation would be its inverse.
    const V axes[3] = {ecotest::QRotate(want.r, {1, 0, 0}), ecotest::QRotate(want.r, {0, 1, 0}),
                       ecotest::QRotate(want.r, {0, 0, 1})};
    for (int row = 0; row < 3; ++row) {
      EXPECT_LT(ecotest::Dist(axes[row], {m[row * 4], m[row * 4 + 1], m[row * 4 + 2]}), 1e-5)
          << bones[b].name << " row " << row;
    }
  }
}

// Sampled the way the library plays clips (two key poses and a fraction,
// blended), the clip follows the source at random times. Linear keys lie on
// the frame grid and cubic curves are smooth, so the 120 Hz clip can follow
// them closely between frames too.
TEST(ImportPlayback, LibrarySamplingFollowsTheSourceAtRandomTimes) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  Rig rig;
  CurveMaker maker(77);
  // A key at a multiple of 1/30 or 1/15 s falls on every fourth or eighth frame of the 120 Hz
  // clip. No linear segment then bends between two frames, so blending neighbouring frames gives
  // back the source.
  std::vector<RefCurve> curves{maker.Make(1, "translation", "LINEAR", maker.Times(0, 9, 1.0 / 30)),
                               maker.Make(1, "rotation", "LINEAR", maker.Times(0, 9, 1.0 / 30)),
                               maker.Make(4, "rotation", "LINEAR", maker.Times(0, 7, 1.0 / 30)),
                               maker.Make(5, "translation", "LINEAR", maker.Times(0, 6, 1.0 / 15))};
  // A gentle cubic: zero tangents over long intervals.
  RefCurve cubic;
  // The x value moves 0.05 m in 0.6 s, so its second derivative peaks at 6 * 0.05 / 0.36, about
  // 0.83 m/s². Straight lines between frames 1/120 s apart then miss by at most about 0.83 / 120²
  // / 8, or 7e-6 m, well under the position limit.
  cubic.node = 4;
  cubic.path = "translation";
  cubic.interp = "CUBICSPLINE";
  cubic.comps = 3;
  cubic.times = {0.0, 0.6, 1.2};
  cubic.values = {{0, 0, 0, 0, 0.1, 0, 0, 0, 0},
                  {0, 0, 0, 0.05, 0.14, 0.02, 0, 0, 0},
                  {0, 0, 0, 0, 0.1, 0, 0, 0, 0}};
  curves.push_back(cubic);
  rig.AddAnimation("cycle", curves);
  rig.gltf.Write(dir / "rig.gltf");
  const auto r =
      ecotest::Run(ecotest::ImportTool(),
                   ImportArgs(dir / "rig.gltf", dir / "out", {"--rate", "120"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  pelm::IClipMgr* mgr = GetClipMgr();
  // The manager outlives this test, so its root path is kept and put back below. LoadClip is then
  // given a path relative to the temporary output folder.
  const std::string oldRoot = mgr->GetRootPath();
  mgr->SetRootPath(dir.path() + "/out/");
  pelm::IClip* clip = nullptr;
  ASSERT_GE(mgr->LoadClip("clips/cycle.json", &clip, nullptr), 1);
  ASSERT_NE(clip, nullptr);
  ASSERT_EQ(clip->GetBoneCount(), 4);
  const double duration = clip->GetDuration();
  // The clip's length is rounded up to whole frames, so it may exceed the animation's by less than
  // one frame.
  EXPECT_NEAR(duration, rig.End(0) - rig.Start(0), 1.0 / 120);

  std::mt19937 rng(9);
  std::uniform_real_distribution<double> when(0.0, duration);
  Errors err;
  std::vector<pelm::BoneData> pose(4);
  for (int i = 0; i < 300; ++i) {
    const double t = when(rng);
    const pelm::BoneData* a = nullptr;
    const pelm::BoneData* b = nullptr;
    int count = 0;
    float fraction = 0;
    // Fills the output with a junk pattern before each blend. A field that BlendPoses left
    // unwritten would otherwise still hold the previous round's plausible value and could slip
    // under the limits.
    std::memset(static_cast<void*>(pose.data()), 0xde, sizeof(pelm::BoneData) * pose.size());
    ASSERT_EQ(clip->GetKeyPoses(static_cast<float>(t), &a, &b, &count, &fraction), 1);
    ASSERT_EQ(count, 4);
    pelm::BlendPoses(a, b, count, fraction, pose.data());
    for (int bone = 0; bone < 4; ++bone) {
      Rigid want;
      double s;
      // Clip time 0 is the animation's first key, so Start is added to get back to source time.
      rig.BonePose(0, bone, rig.Start(0) + t, &want, &s);
      const pelm::BoneData& p = pose[static_cast<size_t>(bone)];
      ASSERT_TRUE(p.valid);
      // No scale is passed, and none of these curves animates it, so only position and angle are
      // checked.
      err.Add(want, s,
              {p.position.x, p.position.y, p.position.z, p.rotation.x, p.rotation.y, p.rotation.z,
               p.rotation.w});
    }
  }
  // The clip is given back before the flush, and the flush comes before the root path changes, so
  // nothing from this temporary folder is left for the next test to find.
  mgr->ReleaseClip(clip);
  mgr->Flush();
  mgr->SetRootPath(oldRoot);
  EXPECT_LT(err.position, kMaxPositionError);
  EXPECT_LT(err.angle, kMaxAngleError);
}

// A clip starts at its animation's first key: frame 0 is the pose at the
// earliest key time, and the length is rounded up to whole frames with the
// last key held.
TEST(ImportTimeline, ClipStartsAtFirstKeyAndHoldsTheLast) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  Rig rig;
  CurveMaker maker(3);
  // The keys are chosen so that the first is not at 0, the second lies exactly on a frame (0.9 s
  // is frame 4) and the last lies between two frames.
  rig.AddAnimation("late", {maker.Make(1, "rotation", "LINEAR", {0.5, 0.9, 1.51})});
  rig.gltf.Write(dir / "rig.gltf");
  const auto r =
      ecotest::Run(ecotest::ImportTool(),
                   ImportArgs(dir / "rig.gltf", dir / "out", {"--rate", "10"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto clip = ecotest::ReadClip(dir / "out/clips/late.json");
  // 1.01 s at 10 Hz: 11 intervals, 12 frames; the last (at 1.6 s) holds.
  ASSERT_EQ(clip.frames.size(), 12u);
  // These frames stand for the first key, the second key and the time past the end. Frame 11 falls
  // at 1.6 s, and the expected time is clamped to 1.51 s to get the held last key.
  for (size_t f : {size_t{0}, size_t{4}, size_t{11}}) {
    Rigid want;
    double s;
    rig.BonePose(0, 0, std::min(0.5 + static_cast<double>(f) / 10, 1.51), &want, &s);
    Errors err;
    err.Add(want, s, clip.frames[f][0]);
    EXPECT_LT(err.angle, kMaxAngleError) << "frame " << f;
  }
}

// The hips make a full turn about Y (below the Armature's 30 degrees). A
// rotation read back from a matrix comes out with either sign, so without
// care a bone's quaternion jumps to the other hemisphere part way round;
// every bone's successive frames stay on one side, so the turn ends on the
// negated start, and every frame is still the source pose.
TEST(ImportQuaternions, SuccessiveFramesStayInOneHemisphere) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  Rig rig;
  RefCurve turn;
  turn.node = 1;
  turn.path = "rotation";
  turn.interp = "LINEAR";
  turn.comps = 4;
  // Five keys a quarter turn apart, from 0 to 2 s. A quaternion holds half the angle, so
  // neighbouring keys have a dot product of cos 45 degrees, about 0.71, and the last key is the
  // first with all signs flipped.
  for (int k = 0; k <= 4; ++k) {
    const Q q = ecotest::QAxisAngle(0, 1, 0, k * M_PI / 2);
    turn.times.push_back(0.5 * k);
    turn.values.push_back({q.x, q.y, q.z, q.w});
  }
  rig.AddAnimation("turn", {turn});
  rig.gltf.Write(dir / "rig.gltf");
  const auto r =
      ecotest::Run(ecotest::ImportTool(), ImportArgs(dir / "rig.gltf", dir / "out"), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto clip = ecotest::ReadClip(dir / "out/clips/turn.json");
  // 2 s at the default 30 Hz is 60 intervals, hence 61 frames.
  ASSERT_EQ(clip.frames.size(), 61u);
  // Positions 3 to 6 of a bone's numbers are its quaternion. A negative product means that the two
  // quaternions lie in opposite hemispheres.
  auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a[3] * b[3] + a[4] * b[4] + a[5] * b[5] + a[6] * b[6];
  };
  Errors err;
  for (size_t f = 0; f < clip.frames.size(); ++f) {
    for (size_t b = 0; b < 4; ++b) {
      if (f > 0) {
        EXPECT_GE(dot(clip.frames[f][b], clip.frames[f - 1][b]), 0.0)
            << "bone " << b << ", frame " << f;
      }
      Rigid want;
      double s;
      rig.BonePose(0, static_cast<int>(b), static_cast<double>(f) / 30.0, &want, &s);
      err.Add(want, s, clip.frames[f][b]);
    }
  }
  // The start and end are the same orientation with opposite signs, giving -1. A result of +1
  // would mean the sign had jumped somewhere along the turn. It does not matter which sign the
  // first frame got.
  EXPECT_NEAR(dot(clip.frames.front()[0], clip.frames.back()[0]), -1.0, 1e-6);
  EXPECT_LT(err.position, kMaxPositionError);
  EXPECT_LT(err.angle, kMaxAngleError);
}

// --add-root puts a fixed bone 0 above the skeleton; every other bone moves
// up by one.
TEST(ImportSkeleton, AddRootInsertsFixedBoneZero) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  Rig rig;
  CurveMaker maker(11);
  rig.AddAnimation("walk", WalkCurves(&maker));
  rig.gltf.Write(dir / "rig.gltf");
  const auto r = ecotest::Run(
      ecotest::ImportTool(), ImportArgs(dir / "rig.gltf", dir / "out", {"--add-root"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto bones = ecotest::ReadBones(dir / "out/skeleton.json");
  ASSERT_EQ(bones.size(), 5u);
  EXPECT_EQ(bones[0].name, "root");
  EXPECT_EQ(bones[0].parent, 0);
  // The parents without a root are 0, 2, 0, 2. Each id moves up by one, and the hips, no longer
  // their own parent, hang from the new bone: 0, 3, 1, 3 after the root's own 0.
  const std::vector<int> parents{0, 0, 3, 1, 3};
  for (size_t b = 0; b < 5; ++b) EXPECT_EQ(bones[b].parent, parents[b]) << b;
  const auto clip = ecotest::ReadClip(dir / "out/clips/walk.json");
  for (const auto& frame : clip.frames) {
    ASSERT_EQ(frame.size(), 5u);
    // Position zero, rotation (0, 0, 0, 1) and scale 1. The comparison is exact because the root's
    // pose is fixed and does not come from resampled curves.
    const std::vector<double> identity{0, 0, 0, 0, 0, 0, 1, 1};
    EXPECT_EQ(frame[0], identity);
  }
}

// ---- Annotations ------------------------------------------------------------------------------

constexpr const char* kTurnExtras =
    R"({"syncMarkers": [{"id": 7, "time": 0.75}, {"id": 8, "time": 1.5}],
        "events": [{"type": 10, "time": 1.0, "name": "step", "values": [1, 2, 3, 4]},
                   {"type": 14, "time": 0.5, "text": "begin"}],
        "otherTool": {"ignored": true}})";

// Writes a file with two animations: "walk" at index 0 without extras and "turn" at index 1 with
// the given ones. The keys of "turn" run from 0.5 to 1.5 s, so times in the extras are valid only
// within that span and the clip is 1 s long.
void WriteTurnRig(const ecotest::TempDir& dir, const std::string& extras) {
  Rig rig;
  CurveMaker maker(21);
  rig.AddAnimation("walk", WalkCurves(&maker));
  rig.AddAnimation("turn", {maker.Make(1, "rotation", "LINEAR", {0.5, 1.0, 1.5})}, extras);
  rig.gltf.Write(dir / "rig.gltf");
}

// Markers and events from the animation's extras reach the clip with times
// rebased to the clip's start (the animation's first key, 0.5 s), and the
// library hands them out.
TEST(ImportAnnotations, ExtrasBecomeClipMarkersAndEvents) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  // The extras also hold a member of another tool, which must not stop the import. Unknown members
  // inside a marker, by contrast, are errors, as MarkerUnknownMember checks.
  WriteTurnRig(dir, kTurnExtras);
  const auto r =
      ecotest::Run(ecotest::ImportTool(), ImportArgs(dir / "rig.gltf", dir / "out"), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  pelm::IClipMgr* mgr = GetClipMgr();
  const std::string oldRoot = mgr->GetRootPath();
  mgr->SetRootPath(dir.path() + "/out/");
  pelm::IClip* clip = nullptr;
  ASSERT_GE(mgr->LoadClip("clips/turn.json", &clip, nullptr), 1);
  std::vector<pelm::SyncMarker> markers;
  clip->GetSyncMarkers(&markers);
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].id, 7u);
  // 0.75 s in the source less the 0.5 s start. The second marker, at 1.5 - 0.5 = 1.0 s, lies
  // exactly on the end and must be kept.
  EXPECT_NEAR(markers[0].time, 0.25, 1e-6);
  EXPECT_EQ(markers[1].id, 8u);
  EXPECT_NEAR(markers[1].time, 1.0, 1e-6);  // at the very end of the clip
  std::vector<const pelm::IClipEvent*> events;
  ASSERT_EQ(clip->GetEvents(0.0f, 2000.0f, &events), pelm::kClipEventsOk);
  ASSERT_EQ(events.size(), 2u);
  // Events come out by time, not in the order listed: type 14 stands second in the extras but
  // happens at 0.5 s, which is clip time 0, ahead of type 10 at clip time 0.5 s.
  EXPECT_EQ(events[0]->GetType(), 14);
  EXPECT_EQ(events[0]->GetText(), "begin");
  EXPECT_NEAR(events[0]->GetTime(), 0.0, 1e-6);
  EXPECT_EQ(events[1]->GetType(), 10);
  EXPECT_EQ(events[1]->GetName(), "step");
  EXPECT_NEAR(events[1]->GetTime(), 0.5, 1e-6);
  EXPECT_FLOAT_EQ(events[1]->GetValue(3), 4.0f);
  mgr->ReleaseClip(clip);
  mgr->Flush();
  mgr->SetRootPath(oldRoot);
}

// A sidecar entry replaces both lists of the animation it names.
TEST(ImportAnnotations, SidecarReplacesExtras) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  WriteTurnRig(dir, kTurnExtras);
  // The entry for "turn" gives markers but no events, and the one for "walk" gives events to an
  // animation that had no extras, so replacing and adding are both covered.
  ecotest::WriteText(dir / "notes.json",
                     R"({"animations": {"turn": {"syncMarkers": [{"id": 1, "time": 0.5},
                                                                 {"id": 2, "time": 1.25}]},
                                        "walk": {"events": [{"type": 12, "time": 0.2, "value": 9}]}}})");
  const auto r = ecotest::Run(
      ecotest::ImportTool(),
      ImportArgs(dir / "rig.gltf", dir / "out", {"--sidecar", dir / "notes.json"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto turn = ecotest::ReadClip(dir / "out/clips/turn.json");
  ASSERT_EQ(turn.markers.size(), 2u);
  EXPECT_EQ(turn.markers[0].first, 1u);
  // Sidecar times are source times too and get the same shift: 0.5 becomes 0 and 1.25 becomes
  // 0.75. The walk starts at 0, so its event stays at 0.2.
  EXPECT_NEAR(turn.markers[0].second, 0.0, 1e-9);
  EXPECT_NEAR(turn.markers[1].second, 0.75, 1e-9);
  // The two events in the extras are gone although the sidecar does not mention events. Keeping
  // the old list when one is left out would fail here.
  EXPECT_EQ(turn.events.Size(), 0u);
  const auto walk = ecotest::ReadClip(dir / "out/clips/walk.json");
  ASSERT_EQ(walk.events.Size(), 1u);
  EXPECT_EQ(walk.events[0]["value"].GetInt(), 9);
  EXPECT_NEAR(walk.events[0]["time"].GetDouble(), 0.2, 1e-9);
}

// One bad annotation. All strings in `expect` must occur in the error text, in any order, so the
// wording between them is free to change.
struct AnnotationCase {
  const char* name;
  const char* extras;   // animation "turn" extras (keys 0.5 s to 1.5 s)
  const char* sidecar;  // or null
  std::vector<std::string> expect;
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as the
// struct. Without it, a failing case would be shown as raw bytes.
void PrintTo(const AnnotationCase& c, std::ostream* os) { *os << c.name; }

class ImportAnnotationErrors : public testing::TestWithParam<AnnotationCase> {};

TEST_P(ImportAnnotationErrors, NameTheAnimationAndEntry) {
  ECO_REQUIRE_IMPORTER();
  const AnnotationCase& c = GetParam();
  ecotest::TempDir dir;
  WriteTurnRig(dir, c.extras);
  std::vector<std::string> more;
  if (c.sidecar != nullptr) {
    ecotest::WriteText(dir / "notes.json", c.sidecar);
    more = {"--sidecar", dir / "notes.json"};
  }
  const auto r = ecotest::Run(ecotest::ImportTool(),
                              ImportArgs(dir / "rig.gltf", dir / "out", more), dir.path());
  // A process killed by a signal has no exit status worth comparing, so a crash is told apart from
  // a failure the tool reports itself.
  ASSERT_TRUE(r.exited) << "killed: " << r.err;
  // Status 1 stands for a failed import; wrong command-line options give 2.
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string& s : c.expect) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
}

// Case names become part of the test names, so they must be unique and made of letters, digits and
// underscores. The sidecar cases use empty extras, which leaves the sidecar as the only source of
// the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportAnnotationErrors,
    testing::Values(
        AnnotationCase{"MarkerBeforeStart",
                       R"({"syncMarkers": [{"id": 1, "time": 0.25}]})",
                       nullptr,
                       {"animation \"turn\" (index 1) sync marker 0", "outside the animation"}},
        AnnotationCase{"EventAfterEnd",
                       R"({"events": [{"type": 14, "time": 2, "text": "x"}]})",
                       nullptr,
                       {"animation \"turn\" (index 1) event 0", "outside"}},
        AnnotationCase{"MarkerIdNegative",
                       R"({"syncMarkers": [{"id": -1, "time": 1}]})",
                       nullptr,
                       {"extras of animation \"turn\"", "syncMarkers[0]", "\"id\""}},
        AnnotationCase{"MarkerUnknownMember",
                       R"({"syncMarkers": [{"id": 1, "time": 1, "label": "x"}]})",
                       nullptr,
                       {"syncMarkers[0]", "unknown member \"label\""}},
        AnnotationCase{"EventTypeOutOfRange",
                       R"({"events": [{"type": 9, "time": 1}]})",
                       nullptr,
                       {"events[0]", "\"type\" must be an integer from 10 to 14"}},
        AnnotationCase{"EventMissingPayload",
                       R"({"events": [{"type": 10, "time": 1}]})",
                       nullptr,
                       {"animation \"turn\"", "does not load", "name"}},
        AnnotationCase{"EventsNotArray",
                       R"({"events": {"type": 10}})",
                       nullptr,
                       {"extras of animation \"turn\"", "\"events\" must be an array"}},
        AnnotationCase{"SidecarUnknownAnimation",
                       "{}",
                       R"({"animations": {"run": {}}})",
                       {"animation \"run\" is not in the imported files", "\"walk\"", "\"turn\""}},
        AnnotationCase{
            "SidecarNotJson", "{}", "{\"animations\": ", {"notes.json", "not valid JSON"}},
        AnnotationCase{"SidecarEntryNotObject",
                       "{}",
                       R"({"animations": {"turn": []}})",
                       {"animation \"turn\"", "must be a JSON object"}}),
    [](const testing::TestParamInfo<AnnotationCase>& info) { return info.param.name; });

// ---- Malformed files --------------------------------------------------------------------------

// The valid base for the malformed cases: the rig with one animation "walk"
// whose channel 0 (hips translation, LINEAR) uses sampler 0 with input
// accessor 0 (8 times) and output accessor 1 (8 VEC3).
struct BrokenCase {
  const char* name;
  // Edits the finished document by JSON path. It runs after the animation is added and before the
  // file is written, so the indices of a complete rig apply.
  std::function<void(ecotest::Gltf*)> breakIt;
  std::vector<std::string> expect;  // substrings of the error message
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class ImportMalformed : public testing::TestWithParam<BrokenCase> {};

TEST_P(ImportMalformed, FailsWithAClearMessage) {
  ECO_REQUIRE_IMPORTER();
  const BrokenCase& c = GetParam();
  ecotest::TempDir dir;
  Rig rig;
  CurveMaker maker(99);
  rig.AddAnimation("walk", WalkCurves(&maker));
  // Everything else in the file stays valid, so the message must come from the one edit and not
  // from some other problem.
  c.breakIt(&rig.gltf);
  rig.gltf.Write(dir / "bad.gltf");
  const auto r =
      ecotest::Run(ecotest::ImportTool(), ImportArgs(dir / "bad.gltf", dir / "out"), dir.path());
  ASSERT_TRUE(r.exited) << "killed: " << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string& s : c.expect) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
  // Exactly one line break means that the tool reports one problem and stops, with no follow-on
  // errors.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line:\n" << r.err;
}

// Raw little-endian bytes of floats.
std::vector<uint8_t> FloatBytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The way messages name the animation. The index is 0 because the malformed cases start from a
// file with this animation alone.
const char* kWalk = "animation \"walk\" (index 0)";

// Curve n reads its times from accessor 2n and its values from 2n + 1: accessors 0 and 1 belong to
// the hips translation, 2 and 3 to the hips rotation. Cases that need other data add a new buffer
// view and point the accessor at it, leaving count and type as they were.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportMalformed,
    testing::Values(
        BrokenCase{"SamplerOutOfRange",
                   [](ecotest::Gltf* g) { g->Set("/animations/0/channels/0/sampler", "9"); },
                   {kWalk, "channel 0: sampler 9 does not exist"}},
        BrokenCase{"TargetNodeOutOfRange",
                   [](ecotest::Gltf* g) { g->Set("/animations/0/channels/2/target/node", "42"); },
                   {kWalk, "channel 2: node 42 does not exist"}},
        BrokenCase{"InputAccessorOutOfRange",
                   [](ecotest::Gltf* g) { g->Set("/animations/0/samplers/0/input", "500"); },
                   {"accessor 500 (input of", kWalk, "sampler 0) does not exist"}},
        BrokenCase{"OutputAccessorPastBufferView",
                   [](ecotest::Gltf* g) { g->Set("/accessors/1/count", "9"); },
                   {"accessor 1 (output of", kWalk, "run past the end of buffer view 1"}},
        BrokenCase{"AccessorOffsetPastBufferView",
                   [](ecotest::Gltf* g) { g->Set("/accessors/0/byteOffset", "4000"); },
                   {"accessor 0 (input of", "run past the end of buffer view 0"}},
        BrokenCase{"BufferViewPastBuffer",
                   [](ecotest::Gltf* g) { g->Set("/bufferViews/1/byteLength", "1000000"); },
                   {"accessor 1", "buffer view 1", "runs past the end of buffer 0"}},
        BrokenCase{"BufferViewNamesNoBuffer",
                   [](ecotest::Gltf* g) { g->Set("/bufferViews/0/buffer", "3"); },
                   {"accessor 0", "names buffer 3, which does not exist"}},
        BrokenCase{"StrideBelowElement",
                   [](ecotest::Gltf* g) { g->Set("/bufferViews/1/byteStride", "4"); },
                   {"accessor 1", "stride of 4 bytes, less than one element (12 bytes)"}},
        BrokenCase{"TimesNotIncreasing",
                   [](ecotest::Gltf* g) {
                     // Key 3 repeats the 0.3 s of key 2, so equal times are refused as well as
                     // falling ones. There are still eight times, to match the accessor's count.
                     const int view =
                         g->AddView(FloatBytes({0, 0.1f, 0.3f, 0.3f, 0.5f, 0.6f, 0.7f, 0.8f}));
                     g->Set("/accessors/0/bufferView", std::to_string(view));
                   },
                   {"accessor 0 (input of", kWalk, "key times are not increasing: key 3 at 0.3",
                    "follows key 2"}},
        BrokenCase{"NegativeTime",
                   [](ecotest::Gltf* g) {
                     // The times still increase from -1 on, so the check on order has nothing to
                     // object to and only the negative time is wrong.
                     const int view =
                         g->AddView(FloatBytes({-1, 0.1f, 0.2f, 0.3f, 0.5f, 0.6f, 0.7f, 0.8f}));
                     g->Set("/accessors/0/bufferView", std::to_string(view));
                   },
                   {"accessor 0 (input of", "key 0 is at -1 s"}},
        BrokenCase{"NotFiniteValue",
                   [](ecotest::Gltf* g) {
                     std::vector<float> v(24, 0.0f);
                     // The 24 floats are eight elements of three, so index 7 is the y of element 2
                     // (2 * 3 + 1), the element the message must name.
                     v[7] = std::numeric_limits<float>::infinity();
                     g->Set("/accessors/1/bufferView", std::to_string(g->AddView(FloatBytes(v))));
                   },
                   {"accessor 1 (output of", "element 2 is not a finite number"}},
        BrokenCase{"OutputCountMismatch",
                   [](ecotest::Gltf* g) { g->Set("/accessors/1/count", "7"); },
                   {"accessor 1 (output of", "has 7 elements; 8 keys need 8"}},
        BrokenCase{"CubicWithoutTangents",
                   [](ecotest::Gltf* g) {
                     // A cubic sampler needs two tangents besides each value, so 8 keys call for
                     // 24 elements where the accessor has 8.
                     g->Set("/animations/0/samplers/0/interpolation", "\"CUBICSPLINE\"");
                   },
                   {"accessor 1", "8 keys of a CUBICSPLINE sampler need 24"}},
        BrokenCase{
            "UnknownInterpolation",
            [](ecotest::Gltf* g) {
              g->Set("/animations/0/samplers/1/interpolation", "\"SMOOTH\"");
            },
            {kWalk, "sampler 1: interpolation \"SMOOTH\" is not LINEAR, STEP or CUBICSPLINE"}},
        BrokenCase{"OutputWrongType",
                   [](ecotest::Gltf* g) { g->Set("/accessors/1/type", "\"VEC4\""); },
                   {"accessor 1 (output of", "is VEC4; it must be VEC3"}},
        BrokenCase{"InputNotFloat",
                   [](ecotest::Gltf* g) { g->Set("/accessors/0/componentType", "5123"); },
                   {"accessor 0 (input of", "component type 5123; it must be float"}},
        BrokenCase{"ZeroRotationKey",
                   [](ecotest::Gltf* g) {
                     // Channel 1 is the hips rotation (7 keys): key 2 becomes zero.
                     std::vector<float> v;
                     // Seven keys of the identity rotation, apart from key 2, which is all zeros
                     // and cannot be normalised.
                     for (int k = 0; k < 7; ++k) v.insert(v.end(), {0, 0, 0, k == 2 ? 0.0f : 1.0f});
                     g->Set("/accessors/3/bufferView", std::to_string(g->AddView(FloatBytes(v))));
                   },
                   {"accessor 3 (output of", "key 2 is a rotation of zero length"}},
        BrokenCase{"SparseIndexOutOfRange",
                   [](ecotest::Gltf* g) {
                     // One replacement for element 9, stored as an unsigned byte (component type
                     // 5121), while the accessor's elements are 0 to 7. The view with the
                     // replacement value holds one valid VEC3, so only the index is wrong.
                     std::vector<uint8_t> idx{9};
                     const int iv = g->AddView(idx);
                     const int vv = g->AddView(FloatBytes({1, 2, 3}));
                     g->Set("/accessors/1/sparse",
                            "{\"count\": 1, \"indices\": {\"bufferView\": " + std::to_string(iv) +
                                ", \"componentType\": 5121}, \"values\": {\"bufferView\": " +
                                std::to_string(vv) + "}}");
                   },
                   {"accessor 1 (output of", "sparse: index 9 is past the accessor's 8 elements"}},
        BrokenCase{"TwoChannelsOneTarget",
                   [](ecotest::Gltf* g) {
                     // Channel 1 still points to quaternion output, which would not suit a
                     // translation either. The expected message shows that the clash of targets is
                     // reported ahead of the type.
                     g->Set("/animations/0/channels/1/target/path", "\"translation\"");
                   },
                   {kWalk, "channels 0 and 1 both animate the translation of node 1"}},
        BrokenCase{
            "UnknownPath",
            [](ecotest::Gltf* g) { g->Set("/animations/0/channels/0/target/path", "\"color\""); },
            {kWalk, "channel 0: path \"color\""}},
        BrokenCase{"NoChannels",
                   [](ecotest::Gltf* g) { g->Set("/animations/0/channels", "[]"); },
                   {kWalk, "has no channels"}},
        BrokenCase{"DuplicateBoneNames",
                   [](ecotest::Gltf* g) { g->Set("/nodes/4/name", "\"hips\""); },
                   {"nodes 1 and 4 are both named \"hips\"; bone names must be unique"}},
        BrokenCase{"GeneratedNameCollides",
                   [](ecotest::Gltf* g) {
                     // An unnamed node is called "node" plus its number, so node 4 gets "node4",
                     // the very name node 1 now has by its own right. Uniqueness must hence be
                     // checked after names are made up.
                     g->Set("/nodes/1/name", "\"node4\"");
                     g->Set("/nodes/4/name", "\"\"");
                   },
                   {"both named \"node4\""}},
        BrokenCase{"DuplicateAnimationNames",
                   [](ecotest::Gltf* g) {
                     // The names differ only in the case of a letter, yet they must clash, because
                     // the two clip files would be one on a file system that ignores case. The
                     // added animation reuses the hips rotation accessors and is otherwise valid.
                     g->Append("/animations", R"({"name": "Walk", "channels": [{"sampler": 0,
                                 "target": {"node": 1, "path": "rotation"}}],
                                 "samplers": [{"input": 2, "output": 3}]})");
                   },
                   {"animation \"Walk\" (index 1) and", kWalk, "clips/Walk.json",
                    "animation names must be unique"}},
        BrokenCase{"SkinJointOutOfRange",
                   [](ecotest::Gltf* g) { g->Set("/skins/0/joints/1", "17"); },
                   {"skin 0: joint 1 is node 17, which does not exist"}},
        BrokenCase{"SkinJointTwice",
                   [](ecotest::Gltf* g) { g->Set("/skins/0/joints/2", "1"); },
                   {"skin 0: node 1 is listed as joint 0 and as joint 2"}},
        BrokenCase{"ChildOutOfRange",
                   [](ecotest::Gltf* g) { g->Set("/nodes/2/children/1", "30"); },
                   {"node 2 \"spine\": child 30 does not exist"}},
        BrokenCase{"NodeWithTwoParents",
                   [](ecotest::Gltf* g) { g->Set("/nodes/5/children", "[4]"); },
                   {"node 4 is a child of both node 3 and node 5"}},
        BrokenCase{"ChildrenLoop",
                   [](ecotest::Gltf* g) {
                     // The rig's nodes end at 5, so these become 6 and 7 and are each other's
                     // child. Neither is reachable from the scene, so the loop is found only if
                     // all nodes are checked, not just those below a root.
                     g->Append("/nodes", R"({"name": "a", "children": [7]})");
                     g->Append("/nodes", R"({"name": "b", "children": [6]})");
                   },
                   {"is its own ancestor"}},
        BrokenCase{"MatrixOfFifteen",
                   [](ecotest::Gltf* g) {
                     // The final 1 of the column-major matrix is left out.
                     g->Set("/nodes/2/matrix", "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0]");
                   },
                   {"node 2 \"spine\": matrix has 15 numbers; it must have 16"}},
        BrokenCase{"RotationOfThree",
                   [](ecotest::Gltf* g) { g->Set("/nodes/1/rotation", "[0, 0, 1]"); },
                   {"node 1 \"hips\": rotation has 3 numbers; it must have 4"}},
        BrokenCase{"SkinIndexMissing",
                   [](ecotest::Gltf* g) {
                     // With the skin removed, the scene's list of root nodes is what leads to the
                     // skeleton, and it now names a node beyond the rig's six.
                     g->Set("/skins", "[]");
                     g->Set("/scenes/0/nodes", "[9]");
                   },
                   {"scene 0: node 9 does not exist"}},
        BrokenCase{"NotGltf",
                   [](ecotest::Gltf* g) {
                     // Both the asset and node 0 have the wrong JSON type. The message speaks of
                     // the file as a whole, since there is no sound structure to point into.
                     g->Set("/asset", "\"x\"");
                     g->Set("/nodes/0", "7");
                   },
                   {"bad.gltf: not a usable glTF file"}}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

// Files that are not what their name says, or missing, fail cleanly too.
TEST(ImportMalformedFiles, UnreadableOrForeignFilesFail) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  ecotest::WriteText(dir / "empty.gltf", "");
  ecotest::WriteText(dir / "text.bvh", "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0\n");
  ecotest::WriteText(dir / "junk.glb", "glTF\x02\0\0\0garbage");
  ecotest::WriteText(dir / "junk.fbx", "Kaydara FBX Binary  \0\x1a\0 nonsense");
  // "missing.gltf" is the one name here that was not written above, so a file that cannot be
  // opened is covered along with the bad contents.
  for (const char* name : {"empty.gltf", "text.bvh", "junk.glb", "junk.fbx", "missing.gltf"}) {
    const auto r =
        ecotest::Run(ecotest::ImportTool(), ImportArgs(dir / name, dir / "out"), dir.path());
    ASSERT_TRUE(r.exited) << name << " killed the importer: " << r.err;
    EXPECT_EQ(r.status, 1) << name << ": " << r.err;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
  }
}

// Options out of range are usage errors (status 2), not import failures.
TEST(ImportOptions, BadOptionsAreUsageErrors) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  // The arguments are spelled out because ImportArgs would supply the missing --out. The input
  // file x.gltf does not exist, so status 2 also shows that options are checked before any file is
  // opened; otherwise these would be import failures with status 1.
  const std::vector<std::vector<std::string>> cases{
      {"x.gltf"},                                  // no --out
      {"x.gltf", "--out", "o", "--rate", "0"},     // rate below 1 Hz
      {"x.gltf", "--out", "o", "--rate", "5000"},  // above 1000 Hz
      {"x.gltf", "--out", "o", "--from", "2", "--to", "1"},
      {"x.gltf", "--out", "o", "--scale", "-1"}};
  for (const auto& args : cases) {
    const auto r = ecotest::Run(ecotest::ImportTool(), args, dir.path());
    EXPECT_EQ(r.status, 2) << args.size() << " args: " << r.err;
  }
}

// A second file must have the first file's skeleton; its animations are
// added.
TEST(ImportSeveralFiles, SameSkeletonAddsClipsOtherSkeletonFails) {
  ECO_REQUIRE_IMPORTER();
  ecotest::TempDir dir;
  {
    Rig a;
    CurveMaker m(1);
    a.AddAnimation("walk", WalkCurves(&m));
    a.gltf.Write(dir / "a.gltf");
    Rig b;
    // Only the arm moves in this file, but its clip must still hold all four bones.
    b.AddAnimation("wave", {m.Make(5, "rotation", "LINEAR", m.Times(0, 4))});
    b.gltf.Write(dir / "b.gltf");
    Rig c;
    // The hierarchy and joint list stay the same and one bone gets a different name, which is
    // enough to make it another skeleton.
    c.gltf.Set("/nodes/5/name", "\"hand\"");
    c.AddAnimation("wave2", {m.Make(5, "rotation", "LINEAR", m.Times(0, 4))});
    c.gltf.Write(dir / "c.gltf");
  }
  // Written out in full because ImportArgs takes a single input file.
  auto r = ecotest::Run(ecotest::ImportTool(),
                        {dir / "a.gltf", dir / "b.gltf", "--out", dir / "out", "-q",
                         "--clip-format", "json", "--no-add-root"},
                        dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ecotest::ReadClip(dir / "out/clips/walk.json").boneCount, 4);
  EXPECT_EQ(ecotest::ReadClip(dir / "out/clips/wave.json").boneCount, 4);

  r = ecotest::Run(ecotest::ImportTool(),
                   {dir / "a.gltf", dir / "c.gltf", "--out", dir / "out2", "-q"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("c.gltf: bone \"hand\" is not a bone of the first file's skeleton"),
            std::string::npos)
      << r.err;
}

// ---- Real files (Debian: assimp-testmodels) -------------------------------------------------

const std::string kModels = "/usr/share/assimp/models/";

// Skipping returns from the enclosing function, so this works only directly in a test body, not in
// a helper. The do/while form makes it act as one statement. A skipped test leaves the run green
// on machines without the models.
#define ECO_REQUIRE_MODEL(path)                                        \
  do {                                                                 \
    ECO_REQUIRE_IMPORTER();                                            \
    if (!std::filesystem::exists(path))                                \
      GTEST_SKIP() << path << " is not installed (assimp-testmodels)"; \
  } while (0)

// The BVH capture (120 Hz) resampled at 30 Hz: frame k is capture frame 4k,
// so the hips' channels (position, then Z, Y, X rotations) must come out as
// they stand in the file.
TEST(ImportRealFiles, BvhCaptureKeepsTheHipsChannels) {
  const std::string bvh = kModels + "BVH/01_01.bvh";
  ECO_REQUIRE_MODEL(bvh);
  ecotest::TempDir dir;
  const auto r =
      ecotest::Run(ecotest::ImportTool(),
                   ImportArgs(bvh, dir / "out", {"--from", "0", "--to", "2"}), dir.path());
  // The range of 2 s at the default 30 Hz gives the 61 frames checked below.
  ASSERT_EQ(r.status, 0) << r.err;
  const auto bones = ecotest::ReadBones(dir / "out/skeleton.json");
  ASSERT_FALSE(bones.empty());
  EXPECT_EQ(bones[0].name, "Hips");
  std::set<std::string> names;
  for (const auto& b : bones) names.insert(b.name);
  for (const char* n : {"LeftUpLeg", "Spine1", "Head", "RightHand", "LeftToeBase"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
  const auto clip = ecotest::ReadClip(dir / "out/clips/01_01.json");
  ASSERT_EQ(clip.frames.size(), 61u);

  // The capture's motion lines: the hips' six channels per frame.
  const std::string file = ecotest::ReadText(bvh);
  // The skeleton section above MOTION is skipped; only the three header lines and the number rows
  // after it are read.
  std::istringstream text(file.substr(file.find("MOTION")));
  std::string line;
  std::getline(text, line);  // MOTION
  std::getline(text, line);  // Frames: n
  std::getline(text, line);  // Frame Time: seconds
  // The frame time is read from the file because its printed value may be rounded, so four capture
  // frames need not be exactly 1/30 s.
  const double frameTime = std::stod(line.substr(line.find(':') + 1));
  std::vector<std::vector<double>> motion;
  // 2 s at 120 Hz reaches capture frame 240, and blending needs the one after it as well, so 250
  // rows cover the range with a few to spare.
  while (std::getline(text, line) && motion.size() < 250) {
    std::istringstream nums(line);
    // A row holds the channels of every joint; the hips' six come first and the rest of the line
    // is ignored.
    std::vector<double> v(6);
    for (double& x : v) nums >> x;
    motion.push_back(v);
  }
  ASSERT_EQ(motion.size(), 250u);
  // The source curve: capture frames joined linearly (slerp for rotations).
  auto hipsAt = [&](double t) {
    // The time is split into a whole frame number and a fraction. Because of rounding, 4 may come
    // out as 3.9999 or 4.0001; blending with the next frame makes either give nearly the same
    // pose, where picking one frame could be a whole frame off.
    const double i = t / frameTime;
    const size_t k = static_cast<size_t>(std::floor(i));
    const double u = i - static_cast<double>(k);
    const double d = M_PI / 180;
    Rigid r[2];
    for (int j = 0; j < 2; ++j) {
      const auto& m = motion[k + static_cast<size_t>(j)];
      r[j].t = {m[0], m[1], m[2]};
      // The rotations are multiplied in the order the channels are listed, Z then Y then X, so X
      // acts on a vector first. Another order would give a different pose from the same angles.
      r[j].r = ecotest::QMul(ecotest::QMul(ecotest::QAxisAngle(0, 0, 1, m[3] * d),
                                           ecotest::QAxisAngle(0, 1, 0, m[4] * d)),
                             ecotest::QAxisAngle(1, 0, 0, m[5] * d));
    }
    // A two-key curve over 0 to 1 is used to blend the rotations, so this test shares the
    // interpolation of the generated curves.
    RefCurve c;
    c.path = "rotation";
    c.interp = "LINEAR";
    c.comps = 4;
    c.times = {0, 1};
    c.values = {{r[0].r.x, r[0].r.y, r[0].r.z, r[0].r.w}, {r[1].r.x, r[1].r.y, r[1].r.z, r[1].r.w}};
    const std::vector<double> q = c.At(u);
    return Rigid{{r[0].t.x + (r[1].t.x - r[0].t.x) * u, r[0].t.y + (r[1].t.y - r[0].t.y) * u,
                  r[0].t.z + (r[1].t.z - r[0].t.z) * u},
                 {q[0], q[1], q[2], q[3]}};
  };
  Errors err;
  for (size_t f = 0; f < clip.frames.size(); ++f) {
    // Position is compared in the file's own units, as the capture is imported without a change of
    // scale.
    err.Add(hipsAt(static_cast<double>(f) / 30.0), 1.0, clip.frames[f][0]);
  }
  EXPECT_LT(err.position, kMaxPositionError);
  EXPECT_LT(err.angle, kMaxAngleError);
}

// Written by default in the compact format, the capture's clip stays within
// 0.01 degrees and 0.05 mm of the JSON clip of the same import at every key
// and at random times between them.
TEST(ImportRealFiles, CompactCaptureClipMatchesTheJsonClip) {
  const std::string bvh = kModels + "BVH/01_01.bvh";
  ECO_REQUIRE_MODEL(bvh);
  ecotest::TempDir dir;
  // The same import runs twice into separate folders and differs only in the clip format. Neither
  // run mentions the root bone, so both get the same default and bone numbers match.
  for (const char* format : {"compact", "json"}) {
    const auto r = ecotest::Run(
        ecotest::ImportTool(),
        {bvh, "--out", dir / format, "-q", "--from", "0", "--to", "2", "--clip-format", format},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  pelm::IClipMgr* mgr = GetClipMgr();
  const std::string oldRoot = mgr->GetRootPath();
  mgr->SetRootPath(dir.path() + "/");
  pelm::IClip* compact = nullptr;
  pelm::IClip* json = nullptr;
  ASSERT_GE(mgr->LoadClip("compact/clips/01_01.ancl", &compact, nullptr), 1);
  ASSERT_GE(mgr->LoadClip("json/clips/01_01.json", &json, nullptr), 1);
  ASSERT_EQ(compact->GetBoneCount(), json->GetBoneCount());
  // Exact equality, since the format may change the poses slightly but not the timing.
  ASSERT_EQ(compact->GetDuration(), json->GetDuration());
  const int bones = json->GetBoneCount();
  std::vector<double> times;
  // The 61 frame times check the stored keys, and the 200 random times added below check what
  // blending makes of them in between.
  for (int k = 0; k <= 60; ++k) times.push_back(k / 30.0);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> when(0.0, json->GetDuration());
  for (int i = 0; i < 200; ++i) times.push_back(when(rng));
  double worstAngle = 0.0;
  double worstPosition = 0.0;
  std::vector<pelm::BoneData> pj(static_cast<size_t>(bones));
  std::vector<pelm::BoneData> pc(static_cast<size_t>(bones));
  for (double t : times) {
    // Both clips go through the same sampling and blending, so any difference comes from how the
    // poses were stored.
    for (auto [clip, pose] : {std::make_pair(json, &pj), std::make_pair(compact, &pc)}) {
      const pelm::BoneData* a = nullptr;
      const pelm::BoneData* b = nullptr;
      int count = 0;
      float fraction = 0;
      ASSERT_EQ(clip->GetKeyPoses(static_cast<float>(t), &a, &b, &count, &fraction), 1);
      pelm::BlendPoses(a, b, count, fraction, pose->data());
    }
    for (size_t i = 0; i < pj.size(); ++i) {
      worstAngle = std::max(worstAngle, testutil::AngleDeg(pj[i].rotation, pc[i].rotation));
      // The largest difference along a single axis, not the distance between the points.
      worstPosition =
          std::max<double>({worstPosition, std::fabs(pj[i].position.x - pc[i].position.x),
                            std::fabs(pj[i].position.y - pc[i].position.y),
                            std::fabs(pj[i].position.z - pc[i].position.z)});
    }
  }
  mgr->ReleaseClip(compact);
  mgr->ReleaseClip(json);
  mgr->Flush();
  mgr->SetRootPath(oldRoot);
  EXPECT_LE(worstAngle, 0.01);
  EXPECT_LE(worstPosition, 5e-5);
}

TEST(ImportRealFiles, GltfSimpleSkin) {
  const std::string gltf = kModels + "glTF2/simple_skin/simple_skin.gltf";
  ECO_REQUIRE_MODEL(gltf);
  ecotest::TempDir dir;
  // The arguments leave out -q, which ImportArgs would add, because the test needs the tool's
  // notice about unnamed joints. The notice is not an error, so the status is still 0.
  const auto r = ecotest::Run(
      ecotest::ImportTool(), {gltf, "--out", dir / "out", "--clip-format", "json", "--no-add-root"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("have no name"), std::string::npos) << "unnamed joints are reported";
  const auto bones = ecotest::ReadBones(dir / "out/skeleton.json");
  ASSERT_EQ(bones.size(), 2u);
  // The made-up names use node numbers, not bone numbers: bone 0 is node 1.
  EXPECT_EQ(bones[0].name, "node1");
  EXPECT_EQ(bones[1].name, "node2");
  EXPECT_EQ(bones[1].parent, 0);
  // Element 13 is the y of the translation row.
  EXPECT_DOUBLE_EQ(bones[1].matrix[13], 1.0);  // the second joint sits 1 up
  const auto clip = ecotest::ReadClip(dir / "out/clips/animation0.json");
  ASSERT_EQ(clip.frames.size(), 166u);  // 5.5 s at 30 Hz
  // The file turns the second joint about Z, up to 0.707 (90 degrees).
  double maxZ = 0;
  for (const auto& f : clip.frames) {
    // A turn about Z leaves the quaternion's x and y at zero, and the comparison is exact, so even
    // slight noise would fail.
    EXPECT_EQ(f[1][3], 0.0);
    EXPECT_EQ(f[1][4], 0.0);
    // The absolute value is taken because a rotation may be written with either sign. Half of 90
    // degrees gives sin 45 degrees, about 0.707.
    maxZ = std::max(maxZ, std::fabs(f[1][5]));
  }
  EXPECT_NEAR(maxZ, 0.707, 1e-3);
}

// FBX: the file's unit (centimetres) becomes metres; --scale replaces it.
TEST(ImportRealFiles, FbxSkeletonInMetres) {
  const std::string fbx = kModels + "FBX/animation_with_skeleton.fbx";
  ECO_REQUIRE_MODEL(fbx);
  ecotest::TempDir dir;
  auto r = ecotest::Run(ecotest::ImportTool(), ImportArgs(fbx, dir / "m"), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // A scale of 1 keeps the file's numbers as they are, which gives the reference for the
  // conversion in the first run.
  r = ecotest::Run(ecotest::ImportTool(), ImportArgs(fbx, dir / "u", {"--scale", "1"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto metres = ecotest::ReadBones(dir / "m/skeleton.json");
  const auto units = ecotest::ReadBones(dir / "u/skeleton.json");
  ASSERT_EQ(metres.size(), 14u);
  ASSERT_EQ(units.size(), metres.size());
  EXPECT_EQ(metres[0].name, "Bone");
  for (size_t b = 0; b < metres.size(); ++b) {
    // Elements 12 to 14 are the bone's model position: 100 in the file's units must come out as 1.
    for (int k = 12; k < 15; ++k) {
      EXPECT_NEAR(metres[b].matrix[k], units[b].matrix[k] * 0.01, 1e-5) << metres[b].name;
    }
  }
  const auto clip = ecotest::ReadClip(dir / "m/clips/Armature_ArmatureAction.json");
  // 20 / 24 s at 30 Hz is 25 intervals, hence 26 frames. The value is whole only up to rounding,
  // so this also guards against an extra frame.
  EXPECT_EQ(clip.frames.size(), 26u);  // 20 ticks at 24 per second, at 30 Hz
  EXPECT_EQ(clip.boneCount, 14);
}

// Every animated test model of the package, well formed or not, imports or
// fails with status 1 and a message naming the file; none crashes the
// importer. An import that succeeds has been loaded back by the library.
TEST(ImportRealFiles, EveryTestModelImportsOrFailsCleanly) {
  ECO_REQUIRE_MODEL(kModels);
  ecotest::TempDir dir;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kModels)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    // The suffix is put in lower case so that files ending in .BVH are found too. The cast matters
    // because tolower is undefined for negative char values.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".gltf" || ext == ".glb" || ext == ".bvh" || ext == ".fbx" || ext == ".dae") {
      files.push_back(e.path().string());
    }
  }
  // Directory order is not specified. Sorting gives each file the same number, and so the same
  // output folder, from run to run.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  size_t imported = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // A folder per file, so that a skeleton.json found there can come only from this import.
    const std::string out = dir / ("out" + std::to_string(i));
    const auto r = ecotest::Run(ecotest::ImportTool(), ImportArgs(files[i], out), dir.path());
    ASSERT_TRUE(r.exited) << files[i] << " killed the importer: " << r.err;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << files[i] << ": status " << r.status << r.err;
    if (r.status == 0) {
      EXPECT_TRUE(std::filesystem::exists(out + "/skeleton.json")) << files[i];
      ++imported;
    } else {
      EXPECT_NE(r.err.find(files[i]), std::string::npos) << r.err;
      // A failed import must not leave a skeleton behind that could be taken for a good result.
      EXPECT_FALSE(std::filesystem::exists(out + "/skeleton.json")) << files[i];
    }
  }
  // Without a lower limit the test would also pass if every file were refused.
  EXPECT_GE(imported, 4u) << "the BVH, glTF, FBX and Collada characters at least";
}

}  // namespace
