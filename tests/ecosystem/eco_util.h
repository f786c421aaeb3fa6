// Helpers for the importer's tests: temporary directories, running
// animctrl-import, writing glTF fixtures (JSON with a base64 buffer), reading
// the definitions and clips it writes, and an independent double-precision
// evaluation of glTF curves and rigid transforms to compare against.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ecotest {

// ---- Files and processes ------------------------------------------------------------------

inline std::string ReadText(const std::string& path) {
  // Nothing here reports an open failure: a missing file reads as an empty string, which ParseFile
  // then rejects as invalid JSON.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  // Binary mode keeps the bytes as given, and truncation drops longer earlier content. The stream
  // closes on return, so a process started next sees the whole text.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh directory below the test temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "animctrl_eco_XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated buffer rather
    // than the string's own constant text.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    // On failure the path stays empty, which the destructor tests before removing anything.
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still names it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Inside single quotes the shell expands nothing, but a single quote cannot be escaped there. Each
// one therefore closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The defaults describe a run that never started. A program that ends by itself, even with an
// error code, has exited true and its code in status.
struct RunResult {
  bool exited = false;  // false: killed by a signal
  int status = -1;
  std::string out, err;
};

// Runs `program args...`, capturing stdout and stderr through files in `dir`.
inline RunResult Run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir) {
  // The program and each argument are quoted separately, so spaces and quotes in paths reach the
  // tool as single arguments.
  std::string cmd = ShellQuote(program);
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  const std::string outFile = dir + "/.stdout", errFile = dir + "/.stderr";
  // Input comes from /dev/null, so a tool that reads stdin sees end of file instead of blocking
  // the test. Both capture files are overwritten by the next run in the same directory, so they
  // are read back before returning.
  cmd += " >" + ShellQuote(outFile) + " 2>" + ShellQuote(errFile) + " </dev/null";
  const int rc = std::system(cmd.c_str());
  RunResult r;
  // The shell reports a child killed by a signal as 128 + signal.
  r.exited = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) < 128;
  // A signal reported by the shell still shows here: signal 11 gives status 139 with exited false.
  // The value -1 means that system() failed or the shell itself did not exit normally.
  r.status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = ReadText(outFile);
  r.err = ReadText(errFile);
  return r;
}

// The path is fixed at compile time. Null means there is no importer, so a test runs
// ECO_REQUIRE_IMPORTER first: Run takes a std::string, which cannot be built from null.
inline const char* ImportTool() {
#ifdef ANIMCTRL_IMPORT_PATH
  return ANIMCTRL_IMPORT_PATH;
#else
  return nullptr;
#endif
}

#define ECO_REQUIRE_IMPORTER()                                                                     \
  do {                                                                                             \
    if (ecotest::ImportTool() == nullptr) {                                                        \
      GTEST_SKIP()                                                                                 \
          << "animctrl-import is not built (needs libtinygltf-dev, libassimp-dev, libeigen3-dev)"; \
    }                                                                                              \
  } while (0)

// ---- Double-precision rigid transforms ----------------------------------------------------

struct Q {
  // The defaults are the identity rotation. The order x, y, z, w is also the order in which glTF
  // stores rotations.
  double x = 0, y = 0, z = 0, w = 1;
};
struct V {
  double x = 0, y = 0, z = 0;
};

// Hamilton product: the result turns by b first and then by a, which is why Compose passes the
// parent on the left.
inline Q QMul(const Q& a, const Q& b) {
  return {
      a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// The quaternion must not be zero, since its length is the divisor.
inline Q QNorm(const Q& q) {
  const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return {q.x / n, q.y / n, q.z / n, q.w / n};
}
// The axis may have any non-zero length because s divides it out. Axis (0, 0, 2) with pi radians
// gives s = 1/2, so z = 1 and w = 0.
inline Q QAxisAngle(double ax, double ay, double az, double radians) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double s = std::sin(radians / 2) / n;
  return {ax * s, ay * s, az * s, std::cos(radians / 2)};
}
inline V QRotate(const Q& q, const V& v) {
  // q v q* through the rotation matrix.
  const double xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z, xy = q.x * q.y, xz = q.x * q.z,
               yz = q.y * q.z, wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
  // This form holds for unit quaternions only. A quarter turn about z has zz = wz = 0.5, so (1, 0,
  // 0) becomes (0, 1, 0).
  return {(1 - 2 * (yy + zz)) * v.x + 2 * (xy - wz) * v.y + 2 * (xz + wy) * v.z,
          2 * (xy + wz) * v.x + (1 - 2 * (xx + zz)) * v.y + 2 * (yz - wx) * v.z,
          2 * (xz - wy) * v.x + 2 * (yz + wx) * v.y + (1 - 2 * (xx + yy)) * v.z};
}
// Angle between two rotations, degrees (q and -q are the same rotation).
inline double AngleDeg(const Q& a, const Q& b) {
  const Q na = QNorm(a), nb = QNorm(b);
  // The dot product of unit quaternions is the cosine of half the angle between the rotations. Its
  // absolute value makes q and -q agree, so the result lies between 0 and 180.
  const double d = std::fabs(na.x * nb.x + na.y * nb.y + na.z * nb.z + na.w * nb.w);
  // Rounding can push the dot product just above 1, where acos would return NaN and spoil a
  // comparison of equal rotations.
  return 2.0 * std::acos(std::min(1.0, d)) * 180.0 / M_PI;
}
inline double Dist(const V& a, const V& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}

// Rotation then translation (no scale): parent ∘ child.
struct Rigid {
  V t;
  Q r;
};
// The child's offset is turned by the parent before it is added. A parent at (1, 0, 0) turned 90
// degrees about z puts a child offset of (2, 0, 0) at (1, 2, 0). Normalizing keeps rounding from
// building up along a chain of bones.
inline Rigid Compose(const Rigid& parent, const Rigid& child) {
  const V rt = QRotate(parent.r, child.t);
  return {{parent.t.x + rt.x, parent.t.y + rt.y, parent.t.z + rt.z},
          QNorm(QMul(parent.r, child.r))};
}

// ---- Reference glTF curve evaluation ------------------------------------------------------

// One glTF sampler: key times, and per key either the value (LINEAR, STEP)
// or in-tangent, value, out-tangent (CUBICSPLINE); `comps` 3 or 4.
struct RefCurve {
  int node = 0;
  std::string path;    // translation, rotation, scale
  std::string interp;  // LINEAR, STEP, CUBICSPLINE
  int comps = 3;
  std::vector<double> times;
  // Must hold one entry for each entry of times, as At uses the same index for both.
  std::vector<std::vector<double>> values;  // per key: comps or 3*comps numbers

  // A CUBICSPLINE key stores its value in the middle third: with comps 3 it starts at number 3 of
  // 9. The pointer goes into values and lasts only while that key's vector is unchanged.
  const double* Value(size_t k) const {
    return values[k].data() + (interp == "CUBICSPLINE" ? comps : 0);
  }

  // Evaluates the curve at time t, given in the unit of times. Needs at least one key, with times
  // in ascending order.
  std::vector<double> At(double t) const {
    std::vector<double> out(static_cast<size_t>(comps));
    const size_t n = times.size();
    size_t k = 0;
    // Outside the key range the nearest end value is held, without extrapolation. A curve with a
    // single key is handled entirely by these two branches.
    if (t <= times.front()) {
      std::copy(Value(0), Value(0) + comps, out.begin());
    } else if (t >= times.back()) {
      std::copy(Value(n - 1), Value(n - 1) + comps, out.begin());
    } else {
      while (times[k + 1] <= t) ++k;
      // Here t lies strictly between the first and last times, so the search stops before the last
      // key and k is the last key at or before t. That makes h positive even if two keys share a
      // time.
      const double h = times[k + 1] - times[k];
      const double u = (t - times[k]) / h;
      const double* a = Value(k);
      const double* b = Value(k + 1);
      // The value of key k holds until the next key's time is reached; at exactly that time the
      // search has already moved on.
      if (interp == "STEP") {
        std::copy(a, a + comps, out.begin());
      } else if (interp == "LINEAR" && path == "rotation") {
        Q qa{a[0], a[1], a[2], a[3]}, qb{b[0], b[1], b[2], b[3]};
        double d = qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w;
        // q and -q are the same rotation, so flipping one end when the dot product is negative
        // makes the interpolation take the shorter way round.
        if (d < 0) {
          qb = {-qb.x, -qb.y, -qb.z, -qb.w};
          d = -d;
        }
        const double th = std::acos(std::min(1.0, d));
        // Plain linear weights serve for nearly equal rotations, where sin(th) approaches zero and
        // the division below would break down. Otherwise the weights are spherical: th of 60
        // degrees at u = 0.5 gives sin 30 / sin 60, about 0.577, for both ends.
        double wa = 1 - u, wb = u;
        if (th > 1e-9) {
          wa = std::sin((1 - u) * th) / std::sin(th);
          wb = std::sin(u * th) / std::sin(th);
        }
        out = {qa.x * wa + qb.x * wb, qa.y * wa + qb.y * wb, qa.z * wa + qb.z * wb,
               qa.w * wa + qb.w * wb};
      } else if (interp == "LINEAR") {
        for (int i = 0; i < comps; ++i) out[static_cast<size_t>(i)] = a[i] + (b[i] - a[i]) * u;
      } else {
        const double* bk = values[k].data() + 2 * comps;  // out-tangent of key k
        const double* ak1 = values[k + 1].data();         // in-tangent of key k+1
        // Cubic Hermite weights. The tangents are slopes per unit of time, so they are scaled by
        // the key spacing h. At u = 0.5 the two values weigh 0.5 each and the tangents h/8 and
        // -h/8.
        const double u2 = u * u, u3 = u2 * u;
        for (int i = 0; i < comps; ++i) {
          out[static_cast<size_t>(i)] = (2 * u3 - 3 * u2 + 1) * a[i] +
                                        (u3 - 2 * u2 + u) * h * bk[i] + (-2 * u3 + 3 * u2) * b[i] +
                                        (u3 - u2) * h * ak1[i];
        }
      }
    }
    // Applies to every branch: a cubic blend leaves unit length, and stored end values may be
    // slightly off it after rounding to float.
    if (path == "rotation") {
      const Q q = QNorm({out[0], out[1], out[2], out[3]});
      out = {q.x, q.y, q.z, q.w};
    }
    return out;
  }
};

// ---- glTF fixture ---------------------------------------------------------------------------

inline std::string Base64(const std::vector<uint8_t>& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, written as four 6-bit characters. Testing i + 2 against the size,
  // rather than subtracting from the size, avoids unsigned wrap-around for inputs shorter than two
  // bytes.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters, the second padded with four zero bits, and two bytes
  // fill three. The equals signs bring the length to a multiple of four; empty input gives an
  // empty string.
  if (i + 1 == data.size()) {
    const uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A glTF document under construction: JSON plus one binary buffer that is
// embedded as a base64 data URI when written.
class Gltf {
 public:
  // The top-level arrays exist from the start because Append looks its array up and does not
  // create it.
  Gltf() {
    doc_.Parse(
        R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": []}], "nodes": [],
            "skins": [], "animations": [], "accessors": [], "bufferViews": [], "buffers": []})");
  }

  rapidjson::Document& doc() { return doc_; }

  // Appends `json` (an object) to the array at `pointer`; returns its index.
  int Append(const char* pointer, const std::string& json) {
    // The pointer must name an existing array. For a nested one, such as an animation's samplers,
    // the JSON that added the animation has to contain it already.
    rapidjson::Value* arr = rapidjson::Pointer(pointer).Get(doc_);
    rapidjson::Document v(&doc_.GetAllocator());
    v.Parse(json.c_str());
    // EXPECT is used because the function returns a value; the ASSERT macros, as in Set, compile
    // only in functions returning void.
    EXPECT_FALSE(v.HasParseError()) << json;
    arr->PushBack(rapidjson::Value(v, doc_.GetAllocator()), doc_.GetAllocator());
    return static_cast<int>(arr->Size()) - 1;
  }

  // Sets the value at `pointer` to `json`.
  void Set(const std::string& pointer, const std::string& json) {
    rapidjson::Document v(&doc_.GetAllocator());
    v.Parse(json.c_str());
    ASSERT_FALSE(v.HasParseError()) << json;
    // Unlike Append, this creates missing parents along the pointer and replaces a value already
    // there.
    rapidjson::Pointer(pointer.c_str()).Set(doc_, rapidjson::Value(v, doc_.GetAllocator()));
  }

  // Raw bytes as a new buffer view (4-byte aligned); returns the view index.
  int AddView(const std::vector<uint8_t>& bytes) {
    while (bin_.size() % 4 != 0) bin_.push_back(0);
    // Taken after the padding: with 10 bytes in the buffer, two zeros are added and the view
    // starts at 12. The byteLength below leaves the padding out.
    const size_t offset = bin_.size();
    bin_.insert(bin_.end(), bytes.begin(), bytes.end());
    return Append("/bufferViews", "{\"buffer\": 0, \"byteOffset\": " + std::to_string(offset) +
                                      ", \"byteLength\": " + std::to_string(bytes.size()) + "}");
  }

  // Float data as a new accessor of `type` (SCALAR, VEC3, VEC4).
  int AddFloats(const std::vector<double>& data, const char* type) {
    std::vector<uint8_t> bytes(data.size() * 4);
    for (size_t i = 0; i < data.size(); ++i) {
      const float f = static_cast<float>(data[i]);
      std::memcpy(&bytes[i * 4], &f, 4);
    }
    // Every type other than SCALAR and VEC3 counts as four components.
    const int comps =
        std::strcmp(type, "SCALAR") == 0 ? 1 : (std::strcmp(type, "VEC3") == 0 ? 3 : 4);
    const int view = AddView(bytes);
    // The count is in elements, not numbers: 12 numbers of type VEC3 make a count of 4.
    return Append("/accessors", "{\"bufferView\": " + std::to_string(view) +
                                    ", \"componentType\": 5126, \"count\": " +
                                    std::to_string(data.size() / static_cast<size_t>(comps)) +
                                    ", \"type\": \"" + type + "\"}");
  }

  // A sampler and channel for `curve` in animation `anim` (values are
  // stored as float, so the reference is rounded the same way).
  void AddCurve(int anim, RefCurve* curve) {
    // The caller's curve is changed in place, so evaluating it afterwards uses the very numbers
    // the file holds. Evaluate it only after this call when comparing with imported data.
    for (double& t : curve->times) t = static_cast<float>(t);
    std::vector<double> flat;
    for (auto& key : curve->values) {
      for (double& v : key) {
        v = static_cast<float>(v);
        flat.push_back(v);
      }
    }
    const int in = AddFloats(curve->times, "SCALAR");
    // For CUBICSPLINE the tangents go in as elements of their own: two keys of comps 3 are 18
    // numbers, so the output accessor counts 6 against 2 times.
    const int out = AddFloats(flat, curve->comps == 4 ? "VEC4" : "VEC3");
    const std::string a = "/animations/" + std::to_string(anim);
    // The order is fixed by the indices: accessors first, then the sampler naming them, then the
    // channel naming the sampler. The animation must already have both arrays.
    const int sampler =
        Append((a + "/samplers").c_str(), "{\"input\": " + std::to_string(in) +
                                              ", \"output\": " + std::to_string(out) +
                                              ", \"interpolation\": \"" + curve->interp + "\"}");
    Append((a + "/channels").c_str(),
           "{\"sampler\": " + std::to_string(sampler) + ", \"target\": {\"node\": " +
               std::to_string(curve->node) + ", \"path\": \"" + curve->path + "\"}}");
  }

  std::string Text() {
    // The buffer goes into a copy, so the document keeps its empty array and can be extended and
    // written again.
    rapidjson::Document copy;
    copy.CopyFrom(doc_, copy.GetAllocator());
    rapidjson::Value buffers(rapidjson::kArrayType);
    rapidjson::Value buffer(rapidjson::kObjectType);
    // This is the size of the raw bytes, not of the longer base64 text.
    buffer.AddMember("byteLength", static_cast<uint64_t>(bin_.size()), copy.GetAllocator());
    const std::string uri = "data:application/octet-stream;base64," + Base64(bin_);
    buffer.AddMember("uri", rapidjson::Value(uri.c_str(), copy.GetAllocator()),
                     copy.GetAllocator());
    buffers.PushBack(buffer, copy.GetAllocator());
    // A test that has removed or filled the buffers itself, for example to write a malformed file,
    // keeps what it set.
    if (copy.HasMember("buffers") && copy["buffers"].IsArray() && copy["buffers"].Size() == 0) {
      copy["buffers"] = buffers;
    }
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    copy.Accept(w);
    return sb.GetString();
  }

  void Write(const std::string& path) { WriteText(path, Text()); }

 private:
  rapidjson::Document doc_;
  std::vector<uint8_t> bin_;
};

// ---- Reading the importer's output ---------------------------------------------------------

struct OutBone {
  int id = -1, parent = -1;
  std::string name;
  std::array<double, 16> matrix{};
};

struct OutClip {
  int boneCount = 0;
  double rate = 0;
  std::vector<std::vector<std::vector<double>>> frames;  // [frame][bone][7 or 8]
  std::vector<std::pair<uint32_t, double>> markers;      // id, time
  // A rapidjson Document cannot be copied, so an OutClip can only be moved.
  rapidjson::Document events;                            // the "events" array
};

inline bool ParseFile(const std::string& path, rapidjson::Document* doc) {
  const std::string text = ReadText(path);
  doc->Parse(text.c_str());
  // Also false for a missing or empty file, as empty text is a parse error. The object check lets
  // callers look up members directly.
  return !doc->HasParseError() && doc->IsObject();
}

// Bones keep the order of the file. When the file or its bone list is unusable, the test is marked
// failed but goes on with an empty result, so callers check the size before indexing.
inline std::vector<OutBone> ReadBones(const std::string& definitionPath) {
  std::vector<OutBone> bones;
  rapidjson::Document doc;
  if (!ParseFile(definitionPath, &doc)) {
    ADD_FAILURE() << definitionPath << " is not a JSON object";
    return bones;
  }
  const rapidjson::Value* list = rapidjson::Pointer("/SKELETON/SKEL_Bones").Get(doc);
  if (list == nullptr || !list->IsArray()) {
    ADD_FAILURE() << definitionPath << " has no SKELETON/SKEL_Bones";
    return bones;
  }
  for (const auto& b : list->GetArray()) {
    OutBone ob;
    ob.id = b["BONE_ID"].GetInt();
    ob.parent = b["BONE_Parent"].GetInt();
    ob.name = b["BONE_Name"].GetString();
    for (rapidjson::SizeType i = 0; i < 16; ++i) ob.matrix[i] = b["BONE_Matrix"][i].GetDouble();
    bones.push_back(ob);
  }
  return bones;
}

// Reads clips in JSON form only; a clip in another format is reported as a failure and comes back
// empty.
inline OutClip ReadClip(const std::string& path) {
  OutClip clip;
  rapidjson::Document doc;
  if (!ParseFile(path, &doc)) {
    ADD_FAILURE() << path << " is not a JSON object";
    return clip;
  }
  clip.boneCount = doc["boneCount"].GetInt();
  clip.rate = doc["sampleRate"].GetDouble();
  for (const auto& f : doc["frames"].GetArray()) {
    std::vector<std::vector<double>> frame;
    for (const auto& b : f.GetArray()) {
      std::vector<double> sample;
      // Every number of the sample is kept, so the inner size tells whether it has 7 or 8.
      for (const auto& v : b.GetArray()) sample.push_back(v.GetDouble());
      frame.push_back(sample);
    }
    clip.frames.push_back(frame);
  }
  if (doc.HasMember("syncMarkers")) {
    for (const auto& m : doc["syncMarkers"].GetArray()) {
      clip.markers.push_back({m["id"].GetUint(), m["time"].GetDouble()});
    }
  }
  if (doc.HasMember("events")) {
    // Copied with the clip's own allocator, because the values in doc are freed when this function
    // returns.
    clip.events.CopyFrom(doc["events"], clip.events.GetAllocator());
  } else {
    // A new Document is null; making it an array lets callers loop over the events or take the
    // size without a separate test.
    clip.events.SetArray();
  }
  return clip;
}

}  // namespace ecotest
