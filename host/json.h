// Type-checked JSON access shared by the framework and the animation library.
// Every read tests the value's type first, so no RapidJSON assertion can fire
// on any input; a value of the wrong type counts as absent.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Scanning with SSE reads past the end of buffers: keep it off.
#undef RAPIDJSON_SSE2
#undef RAPIDJSON_SSE42
#include <rapidjson/document.h>

#include "host/base_lib.h"

namespace pelm {

using Value = rapidjson::Value;

namespace json {

// Deepest nesting of arrays and objects a document may have.
constexpr int kMaxDepth = 256;

// True when `len` bytes at `buf` nest arrays/objects no deeper than `limit`.
// A linear scan that skips string contents (escapes included).
inline bool DepthWithin(const char* buf, size_t len, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < len; ++i) {
    const char c = buf[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Parses exactly `len` bytes (no NUL terminator needed) without recursion.
// Fails for a null buffer with a non-zero length, for invalid JSON and for
// documents nested deeper than kMaxDepth.
inline bool Parse(rapidjson::Document& doc, const char* buf, size_t len) {
  if (buf == nullptr) return false;
  if (!DepthWithin(buf, len, kMaxDepth)) return false;
  doc.Parse<rapidjson::kParseIterativeFlag>(buf, len);
  return !doc.HasParseError();
}

// The member `key` of `obj`, or null when `obj` is not an object or lacks it.
inline const Value* Find(const Value& obj, const char* key) {
  if (!obj.IsObject() || key == nullptr) return nullptr;
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return nullptr;
  return &it->value;
}

inline bool AsU32(const Value& v, uint32_t* out) {
  if (!v.IsUint()) return false;
  *out = v.GetUint();
  return true;
}

inline bool AsI32(const Value& v, int32_t* out) {
  if (!v.IsInt()) return false;
  *out = v.GetInt();
  return true;
}

// A JSON number converted to float; non-finite results count as malformed.
inline bool AsFloat(const Value& v, float* out) {
  if (!v.IsNumber()) return false;
  const float f = static_cast<float>(v.GetDouble());
  if (!std::isfinite(f)) return false;
  *out = f;
  return true;
}

inline bool AsString(const Value& v, std::string* out) {
  if (!v.IsString()) return false;
  out->assign(v.GetString(), v.GetStringLength());
  return true;
}

// Member readers: true when present with the right type (then *out is set).
inline bool GetU32(const Value& obj, const char* key, uint32_t* out) {
  const Value* v = Find(obj, key);
  return v != nullptr && AsU32(*v, out);
}
inline bool GetI32(const Value& obj, const char* key, int32_t* out) {
  const Value* v = Find(obj, key);
  return v != nullptr && AsI32(*v, out);
}
inline bool GetFloat(const Value& obj, const char* key, float* out) {
  const Value* v = Find(obj, key);
  return v != nullptr && AsFloat(*v, out);
}
inline bool GetBool(const Value& obj, const char* key, bool* out) {
  const Value* v = Find(obj, key);
  if (v == nullptr || !v->IsBool()) return false;
  *out = v->GetBool();
  return true;
}
// The whole string, embedded NUL bytes included.
inline bool GetString(const Value& obj, const char* key, std::string* out) {
  const Value* v = Find(obj, key);
  return v != nullptr && AsString(*v, out);
}
// The string up to its first NUL byte.
inline bool GetCString(const Value& obj, const char* key, std::string* out) {
  const Value* v = Find(obj, key);
  if (v == nullptr || !v->IsString()) return false;
  out->assign(v->GetString());
  return true;
}
// True only when the member is the literal true.
inline bool IsTrue(const Value& obj, const char* key) {
  const Value* v = Find(obj, key);
  return v != nullptr && v->IsTrue();
}
inline const Value* FindArray(const Value& obj, const char* key) {
  const Value* v = Find(obj, key);
  return (v != nullptr && v->IsArray()) ? v : nullptr;
}
inline const Value* FindObject(const Value& obj, const char* key) {
  const Value* v = Find(obj, key);
  return (v != nullptr && v->IsObject()) ? v : nullptr;
}

// Reads an array of exactly `n` numbers into out[0..n). False (out untouched
// from the first bad element on) when the value is not such an array.
inline bool GetFloatArray(const Value& v, float* out, size_t n) {
  if (!v.IsArray() || v.Size() != n) return false;
  float tmp[16];
  if (n > 16) return false;
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    if (!AsFloat(v[i], &tmp[i])) return false;
  }
  for (size_t i = 0; i < n; ++i) out[i] = tmp[i];
  return true;
}

// ---- Member readers that report what they cannot use. A member that is
// absent keeps the caller's default without a word; one that is present but
// unusable (wrong JSON type, out of range, a number that is not finite as a
// float) is reported at its key to the calling thread's diagnostics sink,
// with what the loader does instead, and also keeps the default.

// The JSON type of `v` in a user's words ("a string", "the number 2.5").
inline std::string DescribeValue(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return v.IsTrue() ? "true" : "false";
  if (v.IsString()) return "a string";
  if (v.IsArray()) return "an array";
  if (v.IsObject()) return "an object";
  if (v.IsInt64()) return "the number " + std::to_string(v.GetInt64());
  if (v.IsUint64()) return "the number " + std::to_string(v.GetUint64());
  char buf[40];
  std::snprintf(buf, sizeof buf, "the number %g", v.GetDouble());
  return buf;
}

// Reports member `key` as present but unusable: "is not <expected> (found
// <what>); <fallback>".
inline void ReportUnusable(const char* key, const Value& v, const char* expected,
                           const char* fallback) {
  DOLPBase::Diag(
      key, std::string("is not ") + expected + " (found " + DescribeValue(v) + "); " + fallback);
}

// Each reader: true with *out set when `key` is present and usable; false
// otherwise (reported when present). `fallback` says what happens instead.
inline bool ReadU32(const Value& obj, const char* key, uint32_t* out, const char* fallback) {
  const Value* v = Find(obj, key);
  if (v == nullptr) return false;
  if (AsU32(*v, out)) return true;
  ReportUnusable(key, *v, "an unsigned 32-bit integer", fallback);
  return false;
}

inline bool ReadI32(const Value& obj, const char* key, int32_t* out, const char* fallback) {
  const Value* v = Find(obj, key);
  if (v == nullptr) return false;
  if (AsI32(*v, out)) return true;
  ReportUnusable(key, *v, "a 32-bit integer", fallback);
  return false;
}

inline bool ReadFloat(const Value& obj, const char* key, float* out, const char* fallback) {
  const Value* v = Find(obj, key);
  if (v == nullptr) return false;
  if (AsFloat(*v, out)) return true;
  ReportUnusable(key, *v, "a number that is finite as a float", fallback);
  return false;
}

inline bool ReadBool(const Value& obj, const char* key, bool* out, const char* fallback) {
  const Value* v = Find(obj, key);
  if (v == nullptr) return false;
  if (v->IsBool()) {
    *out = v->GetBool();
    return true;
  }
  ReportUnusable(key, *v, "true or false", fallback);
  return false;
}

// The whole string, embedded NUL bytes included.
inline bool ReadString(const Value& obj, const char* key, std::string* out, const char* fallback) {
  const Value* v = Find(obj, key);
  if (v == nullptr) return false;
  if (AsString(*v, out)) return true;
  ReportUnusable(key, *v, "a string", fallback);
  return false;
}

}  // namespace json
}  // namespace pelm
