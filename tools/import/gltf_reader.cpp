// glTF 2.0 (.gltf, .glb) through tinygltf. tinygltf parses the document and
// decodes the buffers; everything the importer relies on (indices, accessor
// ranges, key times, counts) is checked here, with messages that name the
// animation, sampler, accessor or node at fault.
#include <rapidjson/document.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "import.h"

namespace animimport {

namespace {

// Stands in for tinygltf's image decoder. Every parameter is ignored and nothing is written to the
// image, so a file with unreadable textures can still deliver its skeleton and animations.
bool SkipImage(tinygltf::Image*, const int, std::string*, std::string*, int, int,
               const unsigned char*, int, void*) {
  return true;  // images are not needed; never fail on them
}

// Adds the quotes only; quotes inside `s` are not escaped, so the result is meant for messages and
// not for parsing.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Nine significant digits keep neighbouring float key times apart in messages, where
// std::to_string would stop at six decimals.
std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// The default text is worded to fit the sentence built in ReadAccessor: "accessor 3 (...) is of an
// unknown type; it must be VEC3".
const char* TypeName(int type) {
  switch (type) {
    case TINYGLTF_TYPE_SCALAR:
      return "SCALAR";
    case TINYGLTF_TYPE_VEC2:
      return "VEC2";
    case TINYGLTF_TYPE_VEC3:
      return "VEC3";
    case TINYGLTF_TYPE_VEC4:
      return "VEC4";
    case TINYGLTF_TYPE_MAT2:
      return "MAT2";
    case TINYGLTF_TYPE_MAT3:
      return "MAT3";
    case TINYGLTF_TYPE_MAT4:
      return "MAT4";
    default:
      return "of an unknown type";
  }
}

// Bytes per component, or 0 for an unknown type. ReadAccessor and ReadSparse reject unknown types
// before they ask, so the 0 never becomes an element size there.
int ComponentSize(int componentType) {
  switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
      return 2;
    case TINYGLTF_COMPONENT_TYPE_INT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT:
      return 4;
    default:
      return 0;
  }
}

// One component at `p` as a number (normalised integers mapped to [-1, 1]
// or [0, 1]; plain integers as they are, for sparse indices).
double ReadComponent(const unsigned char* p, int componentType, bool normalized) {
  // Signed 32-bit integers have no case and would read as 0.0; both callers refuse that type
  // beforehand. The memcpy calls matter because `p` may be unaligned for the type being read.
  switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
      int8_t v;
      std::memcpy(&v, p, 1);
      // Signed types have one more negative value than positive ones: -128 / 127 is about -1.008,
      // so it is clamped to -1.0, and -127 gives exactly -1.0 as well.
      return normalized ? std::max(v / 127.0, -1.0) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: {
      uint8_t v;
      std::memcpy(&v, p, 1);
      return normalized ? v / 255.0 : v;
    }
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? std::max(v / 32767.0, -1.0) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? v / 65535.0 : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      // A double holds every 32-bit unsigned value exactly, so sparse indices survive the trip
      // through the return type.
      return v;
    }
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default:
      return 0.0;
  }
}

// Copies a parsed model into a Scene, checking each index and range before it is used. ReadNodes
// must run first, because ReadJoints reads the parents and edits the names it stored. Each method
// returns false with a message in *error at the first fault, and by then the scene may be partly
// filled. The model is held by reference and must outlive the reader.
class GltfReader {
 public:
  GltfReader(const tinygltf::Model& model, const std::string& file) : m_(model), file_(file) {}

  // The byte range [begin, begin + size) of buffer view `view` that holds
  // `count` elements of `elemSize` bytes from `offset` with the view's
  // stride; false with a message otherwise.
  bool ViewRange(int view, size_t offset, size_t count, size_t elemSize, const std::string& who,
                 const unsigned char** data, size_t* stride, std::string* error) {
    // The sign is tested before the cast, since a negative index cast to size_t would become a
    // huge number. The same pattern guards the other indices taken from the file.
    if (view < 0 || static_cast<size_t>(view) >= m_.bufferViews.size()) {
      *error = who + ": buffer view " + std::to_string(view) + " does not exist (the file has " +
               std::to_string(m_.bufferViews.size()) + ")";
      return false;
    }
    const tinygltf::BufferView& bv = m_.bufferViews[static_cast<size_t>(view)];
    if (bv.buffer < 0 || static_cast<size_t>(bv.buffer) >= m_.buffers.size()) {
      *error = who + ": buffer view " + std::to_string(view) + " names buffer " +
               std::to_string(bv.buffer) + ", which does not exist (the file has " +
               std::to_string(m_.buffers.size()) + ")";
      return false;
    }
    const tinygltf::Buffer& buffer = m_.buffers[static_cast<size_t>(bv.buffer)];
    // Written as a subtraction so that offset + length cannot wrap around. The first test
    // guarantees that the subtraction in the second does not go below zero.
    if (bv.byteOffset > buffer.data.size() || bv.byteLength > buffer.data.size() - bv.byteOffset) {
      *error = who + ": buffer view " + std::to_string(view) + " (bytes " +
               std::to_string(bv.byteOffset) + " to " +
               std::to_string(bv.byteOffset + bv.byteLength) + ") runs past the end of buffer " +
               std::to_string(bv.buffer) + " (" + std::to_string(buffer.data.size()) + " bytes)";
      return false;
    }
    *stride = bv.byteStride != 0 ? bv.byteStride : elemSize;
    // A stride of 0 means tightly packed and has just been replaced by elemSize, so only an
    // explicit stride can fail here. It also leaves the stride non-zero for the division below, as
    // long as elemSize is.
    if (*stride < elemSize) {
      *error = who + ": buffer view " + std::to_string(view) + " has a stride of " +
               std::to_string(*stride) + " bytes, less than one element (" +
               std::to_string(elemSize) + " bytes)";
      return false;
    }
    // offset + stride * (count - 1) + elemSize <= byteLength, without overflow.
    const size_t length = bv.byteLength;
    // Count must be at least 1, otherwise count - 1 wraps; both callers ensure it. Example: length
    // 100, offset 4, elemSize 12, stride 16 gives (100 - 4 - 12) / 16 = 5, so up to 6 elements
    // fit. The sixth ends at byte 4 + 80 + 12 = 96, while a seventh would end at 112. The last
    // element needs only elemSize bytes, not a whole stride.
    const bool fits = offset <= length && elemSize <= length - offset &&
                      (count - 1) <= (length - offset - elemSize) / *stride;
    if (!fits) {
      *error = who + ": " + std::to_string(count) + " elements of " + std::to_string(elemSize) +
               " bytes from byte " + std::to_string(offset) + " run past the end of buffer view " +
               std::to_string(view) + " (" + std::to_string(length) + " bytes)";
      return false;
    }
    *data = buffer.data.data() + bv.byteOffset + offset;
    return true;
  }

  // Reads accessor `index` as numbers: `comps` per element. Float
  // components always; normalised byte and short components when
  // `allowNormalized`. `role` says what the accessor is for.
  bool ReadAccessor(int index, int wantType, bool allowNormalized, const std::string& role,
                    std::vector<double>* out, std::string* error) {
    const std::string who = "accessor " + std::to_string(index) + " (" + role + ")";
    if (index < 0 || static_cast<size_t>(index) >= m_.accessors.size()) {
      *error = who + " does not exist (the file has " + std::to_string(m_.accessors.size()) +
               " accessors)";
      return false;
    }
    const tinygltf::Accessor& acc = m_.accessors[static_cast<size_t>(index)];
    if (acc.type != wantType) {
      *error = who + " is " + TypeName(acc.type) + "; it must be " + TypeName(wantType);
      return false;
    }
    const int ct = acc.componentType;
    const bool isFloat = ct == TINYGLTF_COMPONENT_TYPE_FLOAT;
    const bool isNormalized =
        acc.normalized &&
        (ct == TINYGLTF_COMPONENT_TYPE_BYTE || ct == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
         ct == TINYGLTF_COMPONENT_TYPE_SHORT || ct == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT);
    // Integer components that are not flagged as normalised are refused even when
    // `allowNormalized` is set. In this reader only rotation outputs set it; key times,
    // translations and scales must be float.
    if (!isFloat && !(allowNormalized && isNormalized)) {
      *error = who + " has component type " + std::to_string(ct) +
               (allowNormalized ? "; it must be float or a normalised byte or short"
                                : "; it must be float (5126)");
      return false;
    }
    // Beyond giving a clear message, this upholds ViewRange's need for a count of at least 1, and
    // it means ReadSampler gets at least one key.
    if (acc.count == 0) {
      *error = who + " has no elements";
      return false;
    }
    // tinygltf's VEC2, VEC3 and VEC4 constants equal their component counts, so the type doubles
    // as the count. SCALAR does not, hence the special case. A matrix type would give a wrong
    // count here and must not be passed as wantType without changing this line.
    const int comps = wantType == TINYGLTF_TYPE_SCALAR ? 1 : wantType;
    const size_t csize = static_cast<size_t>(ComponentSize(ct));
    const size_t elemSize = csize * static_cast<size_t>(comps);
    // The cap also keeps the size arithmetic small: with at most 4 components, count * comps stays
    // at or below 2^30.
    if (acc.count > (size_t{1} << 28)) {
      *error = who + " has " + std::to_string(acc.count) + " elements, more than can be imported";
      return false;
    }
    // Filled with zeros because an accessor may come without a buffer view. Its elements are then
    // zero except where sparse data replaces them.
    out->assign(acc.count * static_cast<size_t>(comps), 0.0);
    if (acc.bufferView >= 0) {
      const unsigned char* data = nullptr;
      size_t stride = 0;
      if (!ViewRange(acc.bufferView, acc.byteOffset, acc.count, elemSize, who, &data, &stride,
                     error)) {
        return false;
      }
      for (size_t e = 0; e < acc.count; ++e) {
        // Elements are `stride` bytes apart in the buffer but packed in `out`. With comps 3,
        // component 1 of element 2 lands at out[7], read from byte 2 * stride + csize.
        for (int c = 0; c < comps; ++c) {
          (*out)[e * static_cast<size_t>(comps) + static_cast<size_t>(c)] =
              ReadComponent(data + e * stride + static_cast<size_t>(c) * csize, ct, isNormalized);
        }
      }
    }
    // Has to follow the dense read, because the sparse values overwrite single elements of it.
    if (acc.sparse.isSparse) {
      if (!ReadSparse(acc, comps, csize, isNormalized, who, out, error)) return false;
    }
    // Runs after both the dense and the sparse pass, so it covers substituted values too. Later
    // code can compare and square the numbers without meeting NaN. Dividing by comps turns the
    // flat position into the element number: with comps 3, position 7 is element 2.
    for (size_t i = 0; i < out->size(); ++i) {
      if (!std::isfinite((*out)[i])) {
        *error = who + ": element " + std::to_string(i / static_cast<size_t>(comps)) +
                 " is not a finite number";
        return false;
      }
    }
    return true;
  }

  // Replaces chosen elements of `out`, which ReadAccessor has already sized to acc.count * comps.
  // The data is two parallel arrays: n target indices and n full elements. The values share the
  // accessor's component type and normalisation, while the indices have a type of their own.
  bool ReadSparse(const tinygltf::Accessor& acc, int comps, size_t csize, bool normalized,
                  const std::string& who, std::vector<double>* out, std::string* error) {
    const std::string sparseWho = who + ", sparse";
    // A count below 1 must stop here, since ViewRange subtracts one from it. Because the count is
    // known to be positive, the cast in the second test is exact.
    if (acc.sparse.count < 1 || static_cast<size_t>(acc.sparse.count) > acc.count) {
      *error = sparseWho + ": " + std::to_string(acc.sparse.count) +
               " substitutions for an accessor of " + std::to_string(acc.count) + " elements";
      return false;
    }
    const size_t n = static_cast<size_t>(acc.sparse.count);
    const int ict = acc.sparse.indices.componentType;
    if (ict != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
        ict != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
        ict != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT) {
      *error = sparseWho + " indices have component type " + std::to_string(ict) +
               "; they must be unsigned byte, short or int";
      return false;
    }
    // Checked while still signed; after the casts to size_t below, a negative offset would look
    // like an enormous one.
    if (acc.sparse.indices.byteOffset < 0 || acc.sparse.values.byteOffset < 0) {
      *error = sparseWho + ": negative byte offset";
      return false;
    }
    const unsigned char* idx = nullptr;
    const unsigned char* val = nullptr;
    size_t istride = 0, vstride = 0;
    const size_t isize = static_cast<size_t>(ComponentSize(ict));
    const size_t vsize = csize * static_cast<size_t>(comps);
    if (!ViewRange(acc.sparse.indices.bufferView,
                   static_cast<size_t>(acc.sparse.indices.byteOffset), n, isize,
                   sparseWho + " indices", &idx, &istride, error) ||
        !ViewRange(acc.sparse.values.bufferView, static_cast<size_t>(acc.sparse.values.byteOffset),
                   n, vsize, sparseWho + " values", &val, &vstride, error)) {
      return false;
    }
    // Sparse data is tightly packed whatever the view's stride.
    istride = isize;
    // ViewRange did its check with the view's stride, which is never smaller than the element
    // size, so the packed reads stay inside the range it accepted.
    vstride = vsize;
    for (size_t k = 0; k < n; ++k) {
      const double target = ReadComponent(idx + k * istride, ict, false);
      // The only bound on the write below: a target equal to acc.count is already one element too
      // far. For a 10-element accessor the last valid index is 9.
      if (target >= static_cast<double>(acc.count)) {
        *error = sparseWho + ": index " + Num(target) + " is past the accessor's " +
                 std::to_string(acc.count) + " elements";
        return false;
      }
      const size_t e = static_cast<size_t>(target);
      // If an index occurs twice, the later substitution wins, as entries are applied in file
      // order.
      for (int c = 0; c < comps; ++c) {
        (*out)[e * static_cast<size_t>(comps) + static_cast<size_t>(c)] = ReadComponent(
            val + k * vstride + static_cast<size_t>(c) * csize, acc.componentType, normalized);
      }
    }
    return true;
  }

  // Fills scene->nodes with one entry per glTF node at the same index, so node numbers from the
  // file stay valid for joints and curves. It turns the children lists into parent links and
  // brings each rest pose into translation, rotation and scale. Loops longer than one node are not
  // detected here; CheckNoLoops does that afterwards.
  bool ReadNodes(Scene* scene, Report* report, std::string* error) {
    const size_t count = m_.nodes.size();
    // All entries are created before the loop, since a node may list a child with a higher index
    // whose parent is then set before that child is visited itself.
    scene->nodes.assign(count, Node{});
    for (size_t i = 0; i < count; ++i) {
      const tinygltf::Node& n = m_.nodes[i];
      Node& out = scene->nodes[i];
      out.name = n.name;
      const std::string who =
          "node " + std::to_string(i) + (n.name.empty() ? std::string() : " " + Quote(n.name));
      for (int child : n.children) {
        if (child < 0 || static_cast<size_t>(child) >= count) {
          *error = who + ": child " + std::to_string(child) + " does not exist (the file has " +
                   std::to_string(count) + " nodes)";
          return false;
        }
        if (static_cast<size_t>(child) == i) {
          *error = who + " lists itself as a child";
          return false;
        }
        Node& c = scene->nodes[static_cast<size_t>(child)];
        // A negative parent means none yet, so a second claim on the same node is an error. This
        // also catches a child listed twice by one node, in which case the message names that node
        // twice.
        if (c.parent >= 0) {
          *error = "node " + std::to_string(child) + " is a child of both node " +
                   std::to_string(c.parent) + " and node " + std::to_string(i);
          return false;
        }
        c.parent = static_cast<int>(i);
      }
      for (double v : n.translation) {
        if (!std::isfinite(v)) return Bad(who + ": translation is not finite", error);
      }
      for (double v : n.rotation) {
        if (!std::isfinite(v)) return Bad(who + ": rotation is not finite", error);
      }
      for (double v : n.scale) {
        if (!std::isfinite(v)) return Bad(who + ": scale is not finite", error);
      }
      for (double v : n.matrix) {
        if (!std::isfinite(v)) return Bad(who + ": matrix is not finite", error);
      }
      // tinygltf leaves these vectors empty when the file does not give the property. Sizes are
      // therefore checked only when there is something in them, and an absent property keeps the
      // default from Node{}.
      if (!n.matrix.empty()) {
        if (n.matrix.size() != 16) {
          return Bad(
              who + ": matrix has " + std::to_string(n.matrix.size()) + " numbers; it must have 16",
              error);
        }
        // Only a warning, because the matrix alone already defines the pose; the separate values
        // are not read in this branch.
        if (!n.translation.empty() || !n.rotation.empty() || !n.scale.empty()) {
          report->Warn(file_ + ": " + who +
                       " has both a matrix and translation/rotation/scale; the matrix is used");
        }
        // glTF lists the matrix column by column, as Eigen stores it.
        Eigen::Affine3d mat;
        mat.matrix() = Eigen::Map<const Eigen::Matrix4d>(n.matrix.data());
        const Decomposed d = Decompose(mat);
        // A zero-length axis is an error while shear is only a warning: the remaining parts of a
        // sheared matrix are still used as the rest pose.
        if (d.degenerate) return Bad(who + ": matrix has a zero-length axis", error);
        if (d.sheared)
          report->Warn(file_ + ": " + who + ": matrix is sheared; the shear is dropped");
        out.rest.t = d.t;
        out.rest.r = d.r;
        out.rest.s = d.s;
      } else {
        if (!n.translation.empty()) {
          if (n.translation.size() != 3) {
            return Bad(who + ": translation has " + std::to_string(n.translation.size()) +
                           " numbers; it must have 3",
                       error);
          }
          out.rest.t = Eigen::Map<const Vec3>(n.translation.data());
        }
        if (!n.rotation.empty()) {
          if (n.rotation.size() != 4) {
            return Bad(who + ": rotation has " + std::to_string(n.rotation.size()) +
                           " numbers; it must have 4",
                       error);
          }
          // Eigen stores quaternion coefficients as x, y, z, w, the same order as glTF, so the
          // four numbers can be mapped directly. Eigen's four-argument constructor takes w first
          // and would need reordering.
          const Quat q = Eigen::Map<const Quat>(n.rotation.data());  // (x, y, z, w)
          // The limit applies to the squared length, so it rejects rotations shorter than 1e-6,
          // which cannot be normalised meaningfully.
          if (!(q.squaredNorm() > 1e-12)) return Bad(who + ": rotation has zero length", error);
          out.rest.r = q.normalized();
        }
        if (!n.scale.empty()) {
          if (n.scale.size() != 3) {
            return Bad(
                who + ": scale has " + std::to_string(n.scale.size()) + " numbers; it must have 3",
                error);
          }
          out.rest.s = Eigen::Map<const Vec3>(n.scale.data());
        }
      }
    }
    return true;
  }

  // Decides which nodes become bones and in what order, and stores their node indices in
  // scene->joints. With skins, the chosen skin's joint list is copied in its own order; without
  // any, the scene's hierarchy is walked. The names are then completed and checked, for the bones
  // only.
  bool ReadJoints(const Options& options, Scene* scene, Report* report, std::string* error) {
    const size_t count = m_.nodes.size();
    if (m_.skins.empty()) {
      // 0 passes because it is taken as the ordinary choice; any other number asks for a skin that
      // cannot exist in this file.
      if (options.skin != 0) {
        return Bad("--skin " + std::to_string(options.skin) + ": the file has no skins", error);
      }
      // No skin: the nodes of the scene, depth first, are the bones.
      std::vector<int> roots;
      const int sceneIndex = m_.defaultScene >= 0 ? m_.defaultScene : 0;
      if (static_cast<size_t>(sceneIndex) < m_.scenes.size()) {
        roots = m_.scenes[static_cast<size_t>(sceneIndex)].nodes;
      } else {
        // The file has no usable scene, so every node without a parent serves as a root. The
        // parents come from ReadNodes.
        for (size_t i = 0; i < count; ++i) {
          if (scene->nodes[i].parent < 0) roots.push_back(static_cast<int>(i));
        }
      }
      std::vector<char> seen(count, 0);
      // The stack pops from the back, so roots, and children below, are pushed in reverse to come
      // out in file order. For root 0 with children 1 and 2, where 1 has child 3, the joints
      // become 0, 1, 3, 2. A parent thus precedes the children reached through it.
      std::vector<int> stack(roots.rbegin(), roots.rend());
      while (!stack.empty()) {
        const int n = stack.back();
        stack.pop_back();
        // Children were checked in ReadNodes, but the scene's root list was not, so a bad index
        // found here comes from the scene.
        if (n < 0 || static_cast<size_t>(n) >= count) {
          return Bad("scene " + std::to_string(sceneIndex) + ": node " + std::to_string(n) +
                         " does not exist (the file has " + std::to_string(count) + " nodes)",
                     error);
        }
        // A scene may list a node as a root that is also reached as a child of another. It is kept
        // at its first visit, so no bone appears twice.
        if (seen[static_cast<size_t>(n)]) continue;
        seen[static_cast<size_t>(n)] = 1;
        scene->joints.push_back(n);
        const auto& children = m_.nodes[static_cast<size_t>(n)].children;
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
      }
      report->Warn(file_ + ": no skin; every node of the scene becomes a bone");
    } else {
      if (options.skin < 0 || static_cast<size_t>(options.skin) >= m_.skins.size()) {
        return Bad("--skin " + std::to_string(options.skin) + ": the file has " +
                       std::to_string(m_.skins.size()) + " skins",
                   error);
      }
      const tinygltf::Skin& skin = m_.skins[static_cast<size_t>(options.skin)];
      const std::string who = "skin " + std::to_string(options.skin) +
                              (skin.name.empty() ? std::string() : " " + Quote(skin.name));
      // Maps a node to the joint position where it was first listed, so that the message for a
      // duplicate can give both positions.
      std::map<int, size_t> firstAt;
      for (size_t k = 0; k < skin.joints.size(); ++k) {
        const int n = skin.joints[k];
        if (n < 0 || static_cast<size_t>(n) >= count) {
          return Bad(who + ": joint " + std::to_string(k) + " is node " + std::to_string(n) +
                         ", which does not exist (the file has " + std::to_string(count) +
                         " nodes)",
                     error);
        }
        auto ins = firstAt.emplace(n, k);
        if (!ins.second) {
          return Bad(who + ": node " + std::to_string(n) + " is listed as joint " +
                         std::to_string(ins.first->second) + " and as joint " + std::to_string(k),
                     error);
        }
        scene->joints.push_back(n);
      }
      if (skin.joints.empty()) return Bad(who + " has no joints", error);
      if (m_.skins.size() > 1) {
        report->Warn(file_ + ": " + std::to_string(m_.skins.size()) + " skins; bones from skin " +
                     std::to_string(options.skin) + " (choose with --skin)");
      }
    }
    // Bone names: unnamed joints get "node<index>"; names must be unique.
    size_t unnamed = 0;
    std::map<std::string, int> owner;
    // Works on the scene's copy of the nodes, so a generated name is what later users of the scene
    // see. Nodes that are not bones may stay unnamed or share a name.
    for (int n : scene->joints) {
      Node& node = scene->nodes[static_cast<size_t>(n)];
      if (node.name.empty()) {
        node.name = "node" + std::to_string(n);
        ++unnamed;
      }
      if (node.name.size() >= 255) {
        return Bad("node " + std::to_string(n) + ": a name of " + std::to_string(node.name.size()) +
                       " bytes; bone names must be shorter than 255 bytes",
                   error);
      }
      // Generated names go through the same check: if joint 5 is unnamed and another joint is
      // really called "node5", the clash is reported here.
      auto ins = owner.emplace(node.name, n);
      if (!ins.second) {
        return Bad("nodes " + std::to_string(ins.first->second) + " and " + std::to_string(n) +
                       " are both named " + Quote(node.name) + "; bone names must be unique",
                   error);
      }
    }
    if (unnamed > 0) {
      report->Warn(file_ + ": " + std::to_string(unnamed) +
                   " joints have no name; they are named node<index>");
    }
    return true;
  }

  // Turns each glTF animation into an Animation with one curve per imported channel. Channels
  // without a target node and morph weight channels are skipped with a warning; other faults end
  // the import. An animation whose channels were all skipped is still added, without curves.
  bool ReadAnimations(Scene* scene, Report* report, std::string* error) {
    for (size_t a = 0; a < m_.animations.size(); ++a) {
      const tinygltf::Animation& src = m_.animations[a];
      Animation anim;
      anim.name = src.name.empty() ? "animation" + std::to_string(a) : src.name;
      anim.label = "animation " + Quote(anim.name) + " (index " + std::to_string(a) + ")";
      anim.origin = file_;
      if (src.name.empty()) {
        report->Warn(file_ + ": animation " + std::to_string(a) + " has no name; it is named " +
                     Quote(anim.name));
      }
      std::map<std::pair<int, int>, size_t> animated;  // (node, path) -> channel
      bool warnedWeights = false;
      for (size_t c = 0; c < src.channels.size(); ++c) {
        const tinygltf::AnimationChannel& ch = src.channels[c];
        const std::string who = anim.label + ", channel " + std::to_string(c);
        // Checked before the channel can be skipped, so a bad sampler index is an error even on a
        // channel that would be ignored. ReadSampler relies on this and indexes the samplers
        // directly.
        if (ch.sampler < 0 || static_cast<size_t>(ch.sampler) >= src.samplers.size()) {
          return Bad(who + ": sampler " + std::to_string(ch.sampler) +
                         " does not exist (the animation has " +
                         std::to_string(src.samplers.size()) + " samplers)",
                     error);
        }
        if (ch.target_node < 0) {
          report->Warn(file_ + ": " + who + " has no target node; ignored");
          continue;
        }
        if (static_cast<size_t>(ch.target_node) >= m_.nodes.size()) {
          return Bad(who + ": node " + std::to_string(ch.target_node) +
                         " does not exist (the file has " + std::to_string(m_.nodes.size()) +
                         " nodes)",
                     error);
        }
        Curve curve;
        curve.node = ch.target_node;
        if (ch.target_path == "translation") {
          curve.path = Path::kTranslation;
        } else if (ch.target_path == "rotation") {
          curve.path = Path::kRotation;
        } else if (ch.target_path == "scale") {
          curve.path = Path::kScale;
        } else if (ch.target_path == "weights") {
          // One warning per animation is enough, however many weight channels it has.
          if (!warnedWeights) {
            report->Warn(file_ + ": " + anim.label + ": morph target weights are not imported");
          }
          warnedWeights = true;
          continue;
        } else {
          return Bad(who + ": path " + Quote(ch.target_path) +
                         " is not translation, rotation, scale or weights",
                     error);
        }
        // Keyed by node and path together, so a node may have translation, rotation and scale
        // curves but not two of the same kind. Skipped channels never get this far and cannot
        // cause a clash.
        auto ins = animated.emplace(std::make_pair(curve.node, static_cast<int>(curve.path)), c);
        if (!ins.second) {
          return Bad(anim.label + ": channels " + std::to_string(ins.first->second) + " and " +
                         std::to_string(c) + " both animate the " + ch.target_path + " of node " +
                         std::to_string(curve.node),
                     error);
        }
        // The curve's path must be set before this call, because ReadSampler uses it to choose
        // between 3 and 4 components.
        if (!ReadSampler(src, static_cast<size_t>(ch.sampler), anim.label, &curve, error)) {
          return false;
        }
        anim.curves.push_back(std::move(curve));
      }
      if (src.channels.empty()) return Bad(anim.label + " has no channels", error);
      if (!src.extras_json_string.empty()) {
        // The raw JSON text of the extras is present only because ReadGltf asked the loader to
        // keep it. Its annotations are added to `anim`, so this must come before the move below.
        if (!ParseAnnotations(src.extras_json_string, "extras of " + anim.label, &anim, error)) {
          return false;
        }
      }
      scene->animations.push_back(std::move(anim));
    }
    return true;
  }

  // Fills the interpolation, key times and values of `curve`, whose path the caller has already
  // set. Several channels may share a sampler; it is then read again for each, and each curve gets
  // its own copy.
  bool ReadSampler(const tinygltf::Animation& src, size_t index, const std::string& label,
                   Curve* curve, std::string* error) {
    const tinygltf::AnimationSampler& s = src.samplers[index];
    const std::string who = label + ", sampler " + std::to_string(index);
    if (s.interpolation == "LINEAR") {
      curve->interp = Interp::kLinear;
    } else if (s.interpolation == "STEP") {
      curve->interp = Interp::kStep;
    } else if (s.interpolation == "CUBICSPLINE") {
      curve->interp = Interp::kCubic;
    } else {
      return Bad(
          who + ": interpolation " + Quote(s.interpolation) + " is not LINEAR, STEP or CUBICSPLINE",
          error);
    }
    if (!ReadAccessor(s.input, TINYGLTF_TYPE_SCALAR, false, "input of " + who, &curve->times,
                      error)) {
      return false;
    }
    const std::string inWho = "accessor " + std::to_string(s.input) + " (input of " + who + ")";
    for (size_t k = 0; k < curve->times.size(); ++k) {
      const double t = curve->times[k];
      if (t < 0.0) {
        return Bad(inWho + ": key 0 is at " + Num(t) + " s; key times start at 0 or later", error);
      }
      // Equal times are refused as well as falling ones, so the interval between neighbouring keys
      // is never zero.
      if (k > 0 && !(t > curve->times[k - 1])) {
        return Bad(inWho + ": key times are not increasing: key " + std::to_string(k) + " at " +
                       Num(t) + " s follows key " + std::to_string(k - 1) + " at " +
                       Num(curve->times[k - 1]) + " s",
                   error);
      }
    }
    const bool rotation = curve->path == Path::kRotation;
    curve->comps = rotation ? 4 : 3;
    const std::string outRole = "output of " + who;
    if (!ReadAccessor(s.output, rotation ? TINYGLTF_TYPE_VEC4 : TINYGLTF_TYPE_VEC3, rotation,
                      outRole, &curve->values, error)) {
      return false;
    }
    const size_t keys = curve->times.size();
    // A cubic key stores three elements: in-tangent, value, out-tangent. Ten cubic rotation keys
    // therefore need 30 elements, or 120 numbers, where ten linear ones need 10 elements.
    const size_t perKey = curve->interp == Interp::kCubic ? 3 : 1;
    const size_t elements = curve->values.size() / static_cast<size_t>(curve->comps);
    if (elements != keys * perKey) {
      return Bad("accessor " + std::to_string(s.output) + " (" + outRole + ") has " +
                     std::to_string(elements) + " elements; " + std::to_string(keys) + " keys" +
                     (perKey == 3 ? " of a CUBICSPLINE sampler" : "") + " need " +
                     std::to_string(keys * perKey),
                 error);
    }
    if (rotation) {
      const size_t stride = perKey * 4;
      // Skips the in-tangent, so that only the key's value is tested. For cubic key 2 the value
      // starts at 2 * 12 + 4 = 28. Tangents may well be zero and are not checked.
      const size_t offset = perKey == 3 ? 4 : 0;
      for (size_t k = 0; k < keys; ++k) {
        const double* q = &curve->values[k * stride + offset];
        // The values are only tested and stay as the file gives them, not normalised, unlike the
        // rest rotation in ReadNodes.
        if (!(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] > 1e-12)) {
          return Bad("accessor " + std::to_string(s.output) + " (" + outRole + "): key " +
                         std::to_string(k) + " is a rotation of zero length",
                     error);
        }
      }
    }
    return true;
  }

 private:
  // Lets a check set the message and return false in one statement.
  static bool Bad(const std::string& message, std::string* error) {
    *error = message;
    return false;
  }

  const tinygltf::Model& m_;
  std::string file_;
};

// Every parent chain must end: a loop among the children lists would make
// the hierarchy endless.
bool CheckNoLoops(const Scene& scene, std::string* error) {
  const size_t count = scene.nodes.size();
  for (size_t i = 0; i < count; ++i) {
    size_t steps = 0;
    // Without a loop, a chain in a scene of `count` nodes takes fewer than `count` steps to reach
    // a node with no parent. More steps than that prove that some node is visited twice. This must
    // run before code that follows parents to the top.
    for (int n = scene.nodes[i].parent; n >= 0; n = scene.nodes[static_cast<size_t>(n)].parent) {
      if (++steps > count) {
        *error = "node " + std::to_string(i) + " is its own ancestor (the children lists loop)";
        return false;
      }
    }
  }
  return true;
}

// True for a glTF 1.0 file: a binary container of version 1, or a JSON
// asset whose "version" is 1.x (older files without one are 1.0 too when
// they keep their objects in dictionaries, as 1.0 did).
bool IsGltf1(const std::string& path, bool binary) {
  std::ifstream in(path, std::ios::binary);
  if (binary) {
    unsigned char header[8] = {0};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // Bytes 4 to 7 of a binary glTF file hold the version as a little-endian 32-bit number, so 1
    // is stored as 1, 0, 0, 0. A file too short for the header is not reported as 1.0.
    return in.gcount() == 8 && header[4] == 1 && header[5] == 0 && header[6] == 0 && header[7] == 0;
  }
  constexpr std::streamoff kMaxText = 64 << 20;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // False here means only "not recognised as 1.0". Empty files, files over 64 MiB and, below, text
  // that does not parse are left to the loader, which gives its own message. A failed open also
  // ends here, as tellg then returns -1.
  if (size <= 0 || size > kMaxText) return false;
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(&text[0], size);
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  const auto asset = doc.FindMember("asset");
  if (asset != doc.MemberEnd() && asset->value.IsObject()) {
    const auto version = asset->value.FindMember("version");
    if (version != asset->value.MemberEnd() && version->value.IsString()) {
      // A version string settles the matter, so the dictionary test below is not reached. An empty
      // string is fine, since its first character is the terminating zero.
      return version->value.GetString()[0] == '1';
    }
  }
  // glTF 2.0 keeps these as arrays, so a JSON object under any of the three names marks the older
  // layout.
  for (const char* key : {"nodes", "meshes", "accessors"}) {
    const auto it = doc.FindMember(key);
    if (it != doc.MemberEnd() && it->value.IsObject()) return true;
  }
  return false;
}

}  // namespace

// Runs the whole import of one file: detect the container, refuse glTF 1.0, parse with tinygltf,
// then read nodes, joints and animations. On failure *error starts with the path, and the scene
// may hold partial data that should not be used.
bool ReadGltf(const std::string& path, const Options& options, Scene* scene, Report* report,
              std::string* error) {
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(SkipImage, nullptr);
  // Must be set before loading; otherwise extras_json_string stays empty and ReadAnimations would
  // silently find no annotations.
  loader.SetStoreOriginalJSONForExtrasAndExtensions(true);
  tinygltf::Model model;
  std::string err, warn;
  // The extension is just a first guess. The file's first four bytes override it below, so a
  // binary file named .gltf still loads; the guess stands only if fewer than four bytes can be
  // read.
  bool binary = path.size() >= 4 && (path.compare(path.size() - 4, 4, ".glb") == 0 ||
                                     path.compare(path.size() - 4, 4, ".GLB") == 0);
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char magic[4] = {0, 0, 0, 0};
    if (std::fread(magic, 1, 4, f) == 4) binary = std::memcmp(magic, "glTF", 4) == 0;
    std::fclose(f);
  } else {
    *error = path + ": cannot be opened";
    return false;
  }
  // Asked before the loader runs, so that the user gets advice on converting the file instead of a
  // parser message about its structure.
  if (IsGltf1(path, binary)) {
    *error = path + ": glTF 1.0 is not supported (convert to glTF 2.0)";
    return false;
  }
  const bool ok = binary ? loader.LoadBinaryFromFile(&model, &err, &warn, path)
                         : loader.LoadASCIIFromFile(&model, &err, &warn, path);
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  while (!warn.empty() && (warn.back() == '\n' || warn.back() == ' ')) warn.pop_back();
  // tinygltf separates its messages with newlines; keep one line.
  for (std::string* text : {&err, &warn}) {
    for (char& c : *text) {
      if (c == '\n') c = ';';
    }
  }
  // Reported before the result is examined, so the loader's warnings are passed on even when
  // loading failed.
  if (!warn.empty()) report->Warn(path + ": " + warn);
  if (!ok) {
    *error = path + ": not a usable glTF file: " + (err.empty() ? "unknown reason" : err);
    return false;
  }
  scene->file = path;
  GltfReader reader(model, path);
  // The reader's errors name only the item at fault; the path is put in front once, below. Its
  // warnings go straight to the report and therefore carry the file name themselves.
  std::string why;
  // The order matters, and || stops at the first failure. CheckNoLoops needs the parents from
  // ReadNodes, and it comes before ReadJoints so that the hierarchy is known to end before bones
  // are taken from it.
  if (!reader.ReadNodes(scene, report, &why) || !CheckNoLoops(*scene, &why) ||
      !reader.ReadJoints(options, scene, report, &why) ||
      !reader.ReadAnimations(scene, report, &why)) {
    *error = path + ": " + why;
    return false;
  }
  // glTF is in metres, +Y up: no conversion unless a scale is asked for.
  scene->unitScale = options.scale > 0.0 ? options.scale : 1.0;
  return true;
}

}  // namespace animimport
