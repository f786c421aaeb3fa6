// JSON clip files: the header, the dense frames, sync markers and events.

#include "framework/clipmgr/json_clip_loader.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "framework/clipmgr/clip_limits.h"

namespace pelm {
namespace clipmgr {

// Member names starting with '_' are notes and are skipped; any other name not
// in `allowed` is an error, so that a misspelt key does not go unnoticed.
bool ClipLoader::CheckMembers(const Value& obj, std::initializer_list<const char*> allowed,
                              const std::string& where) {
  // Every member is checked, and the first unknown one ends the walk through Fail. An empty name
  // is not a note, so it fails too unless listed. Adding a member to the format means adding it to
  // the matching `allowed` list as well as reading it.
  for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
    // Built with the explicit length, so a name with an embedded NUL keeps its tail and cannot
    // pass for the shorter allowed name.
    const std::string name(m->name.GetString(), m->name.GetStringLength());
    if (!name.empty() && name[0] == '_') continue;
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    if (!known) return Fail(where, "unknown member \"" + name + "\"");
  }
  return true;
}

// Parses the header fields first, then the bulk data, and stops at the first step that fails,
// returning null. Nothing partly read leaves this method: the vectors are locals until they are
// moved into the Clip.
std::unique_ptr<Clip> ClipLoader::Load(const char* buf, size_t len) {
  rapidjson::Document doc;
  Header header;
  // The order matters and || keeps it: ReadFrameList multiplies by the bone count, and
  // ReadDuration divides by the rate and uses the frame count. `header.frames` points into `doc`,
  // so `doc` has to outlive ReadPoses.
  if (!ParseDocument(buf, len, &doc) || !ReadVersion(doc) || !ReadBoneCount(doc, &header) ||
      !ReadSampleRate(doc, &header) || !ReadFrameList(doc, &header) || !ReadDuration(doc, header)) {
    return nullptr;
  }
  std::vector<BoneData> poses;
  if (!ReadPoses(header, &poses)) return nullptr;
  // Markers and events come after ReadDuration because ReadTime checks their times against
  // `duration_`.
  std::vector<SyncMarker> markers;
  if (!ReadMarkers(doc, &markers)) return nullptr;
  std::vector<std::unique_ptr<ClipEventBase>> events;
  if (!ReadEvents(doc, &events)) return nullptr;

  return std::unique_ptr<Clip>(new (std::nothrow) Clip(
      header.bones, static_cast<int>(header.frameCount), header.rate, static_cast<float>(duration_),
      std::move(poses), std::move(markers), std::move(events)));
}

// A JSON object holding only the known top-level members.
bool ClipLoader::ParseDocument(const char* buf, size_t len, rapidjson::Document* doc) {
  // The whole text is parsed before any member is looked at, so a syntax error near the end is
  // reported ahead of a wrong version or bone count.
  if (!json::Parse(*doc, buf, len)) {
    return Fail("",
                "not valid JSON (or nested deeper than " + std::to_string(json::kMaxDepth) + ")");
  }
  if (!doc->IsObject()) return Fail("", "the document must be an object");
  return CheckMembers(
      *doc, {"version", "boneCount", "sampleRate", "duration", "frames", "syncMarkers", "events"},
      "");
}

// "version" is optional; when given it must be the one this loader reads.
bool ClipLoader::ReadVersion(const Value& doc) {
  const Value* v = json::Find(doc, "version");
  if (v == nullptr) return true;
  int32_t version = 0;
  if (!json::AsI32(*v, &version) || version != kJsonFormatVersion) {
    return Fail("version", "must be the integer " + std::to_string(kJsonFormatVersion));
  }
  return true;
}

// Leaves a count of at least 1 in the header. The sample cap and the row size in ReadPoses both
// build on that range. The value is stored before it is tested, so it may be used only after a
// true result.
bool ClipLoader::ReadBoneCount(const Value& doc, Header* header) {
  const Value* v = json::Find(doc, "boneCount");
  if (v == nullptr || !json::AsI32(*v, &header->bones) || header->bones < 1 ||
      header->bones > kMaxClipBones) {
    return Fail("boneCount", "required integer from 1 to " + std::to_string(kMaxClipBones));
  }
  return true;
}

bool ClipLoader::ReadSampleRate(const Value& doc, Header* header) {
  const Value* v = json::Find(doc, "sampleRate");
  // Written as !(rate > 0) so that a NaN would be refused as well. A rate above zero is also what
  // makes the division in ReadDuration valid.
  if (v == nullptr || !json::AsFloat(*v, &header->rate) || !(header->rate > 0.0f) ||
      header->rate > kMaxSampleRate) {
    return Fail("sampleRate", "required number of frames per second, above 0 and at most " +
                                  std::to_string(static_cast<int>(kMaxSampleRate)));
  }
  return true;
}

// The frame array must be non-empty and, with the bone count, within the
// sample cap.
bool ClipLoader::ReadFrameList(const Value& doc, Header* header) {
  // Only a pointer into the document is kept; the frames themselves are converted later by
  // ReadPoses.
  header->frames = json::FindArray(doc, "frames");
  if (header->frames == nullptr || header->frames->Empty()) {
    return Fail("frames", "required non-empty array of frames");
  }
  header->frameCount = header->frames->Size();
  // Tested before ReadPoses allocates, so a small file with a huge frame list cannot ask for an
  // unbounded pose table. The cap is on the product: many frames of few bones and few frames of
  // many bones are treated alike.
  if (header->frameCount * header->bones > kMaxClipSamples) {
    return Fail("frames", std::to_string(header->frameCount) + " frames of " +
                              std::to_string(header->bones) + " bones exceed the limit of " +
                              std::to_string(kMaxClipSamples) + " bone samples");
  }
  return true;
}

// The given duration, or the span of the frames at the sample rate.
bool ClipLoader::ReadDuration(const Value& doc, const Header& header) {
  // A given duration is taken as it stands and is not compared with the span of the frames; 31
  // frames at 30 per second may declare 5 seconds.
  if (const Value* v = json::Find(doc, "duration")) {
    float d = 0.0f;
    if (!json::AsFloat(*v, &d) || d < 0.0f || d > kMaxDuration) {
      return Fail("duration", "must be a number of seconds from 0 to " +
                                  std::to_string(static_cast<int>(kMaxDuration)));
    }
    duration_ = d;
    return true;
  }
  // N frames span N - 1 intervals: 31 frames at 30 per second give 30 / 30 = 1 second. A single
  // frame gives 0, and then only time 0 is accepted for markers and events. The non-empty check in
  // ReadFrameList keeps the subtraction from going below zero.
  duration_ = static_cast<float>(static_cast<double>(header.frameCount - 1) / header.rate);
  if (duration_ > kMaxDuration) {
    // Reported against "frames" because on this path the file has no duration member to blame.
    return Fail("frames", "the clip would last longer than " +
                              std::to_string(static_cast<int>(kMaxDuration)) + " seconds");
  }
  return true;
}

// Every frame as one row of `header.bones` bones.
bool ClipLoader::ReadPoses(const Header& header, std::vector<BoneData>* poses) {
  const size_t bones = static_cast<size_t>(header.bones);
  // Sized once before the loop, so the row pointers handed to ReadFrame stay valid. Row f starts
  // at f * bones: with 3 bones, frame 2 fills entries 6 to 8.
  poses->assign(static_cast<size_t>(header.frameCount) * bones, BoneData());
  const Value& frames = *header.frames;
  for (rapidjson::SizeType f = 0; f < frames.Size(); ++f) {
    const std::string where = "frames[" + std::to_string(f) + "]";
    const Value& frame = frames[f];
    // The exact size is needed for memory reasons too: ReadFrame writes one entry per array
    // element without a bound of its own, so a longer frame would run into the next row or past
    // the end.
    if (!frame.IsArray() || frame.Size() != static_cast<rapidjson::SizeType>(header.bones)) {
      return Fail(where, "must be an array of exactly " + std::to_string(header.bones) + " bones");
    }
    if (!ReadFrame(frame, where, &(*poses)[static_cast<size_t>(f) * bones])) return false;
  }
  return true;
}

// `bones` must have room for frame.Size() entries, which ReadPoses ensures. The index is added to
// `where`, so an error names the spot, such as frames[2][5].
bool ClipLoader::ReadFrame(const Value& frame, const std::string& where, BoneData* bones) {
  for (rapidjson::SizeType b = 0; b < frame.Size(); ++b) {
    if (!ReadBone(frame[b], where + "[" + std::to_string(b) + "]", &bones[b])) return false;
  }
  return true;
}

// A bone is null (no data: identity, not valid) or [px,py,pz,qx,qy,qz,qw]
// with an optional scale as the eighth number. Rotations are normalised.
bool ClipLoader::ReadBone(const Value& bone, const std::string& where, BoneData* out) {
  *out = BoneData();
  // Success, with the default entry just stored left in place; a null bone still takes up its slot
  // in the row.
  if (bone.IsNull()) return true;
  if (!bone.IsArray() || (bone.Size() != 7 && bone.Size() != 8)) {
    return Fail(where, "a bone must be null or an array of 7 or 8 numbers");
  }
  // The defaults are position zero, the identity rotation and scale 1. With 7 numbers the last
  // slot keeps its 1, which is how a missing scale is filled in. The size check above keeps the
  // index within the 8 slots.
  float n[8] = {0, 0, 0, 0, 0, 0, 1, 1};
  for (rapidjson::SizeType i = 0; i < bone.Size(); ++i) {
    if (!json::AsFloat(bone[i], &n[i])) {
      return Fail(where + "[" + std::to_string(i) + "]", "must be a finite number");
    }
  }
  // Summed in double because squares of large floats would overflow a float: 1e30 squared is 1e60,
  // far above the float range.
  const double len2 =
      double{n[3]} * n[3] + double{n[4]} * n[4] + double{n[5]} * n[5] + double{n[6]} * n[6];
  // The limit applies to the squared length, so it refuses rotations shorter than 1e-4 and keeps
  // the division below away from zero. For (0, 0, 0, 2) the sum is 4, the factor 0.5 and the
  // stored rotation (0, 0, 0, 1).
  if (len2 < 1e-8) return Fail(where, "the rotation quaternion has (almost) zero length");
  const double inv = 1.0 / std::sqrt(len2);
  out->position = KVec3{n[0], n[1], n[2]};
  out->rotation = KQuaternion{static_cast<float>(n[3] * inv), static_cast<float>(n[4] * inv),
                              static_cast<float>(n[5] * inv), static_cast<float>(n[6] * inv)};
  out->scale = n[7];
  out->valid = true;
  return true;
}

// Shared by markers and all event types. Both ends are allowed, so an entry may sit exactly at the
// clip's end. `duration_` must already be set by ReadDuration for this same clip.
bool ClipLoader::ReadTime(const Value& obj, const std::string& where, float* out) {
  const Value* v = json::Find(obj, "time");
  float t = 0.0f;
  if (v == nullptr || !json::AsFloat(*v, &t) || t < 0.0f || t > duration_) {
    return Fail(where + ".time", "required number of seconds within the clip (0 to " +
                                     std::to_string(duration_) + ")");
  }
  *out = t;
  return true;
}

// Appends the markers in file order. They are not sorted, and repeated ids or times are accepted.
// A missing list means no markers, whereas a null or any other non-array value is an error.
bool ClipLoader::ReadMarkers(const Value& root, std::vector<SyncMarker>* out) {
  const Value* list = json::Find(root, "syncMarkers");
  if (list == nullptr) return true;
  if (!list->IsArray()) return Fail("syncMarkers", "must be an array");
  if (list->Size() > kMaxSyncMarkers) {
    return Fail("syncMarkers", "more than " + std::to_string(kMaxSyncMarkers) + " markers");
  }
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const std::string where = "syncMarkers[" + std::to_string(i) + "]";
    const Value& m = (*list)[i];
    if (!m.IsObject()) return Fail(where, "must be an object {\"id\": ..., \"time\": ...}");
    if (!CheckMembers(m, {"id", "time"}, where)) return false;
    SyncMarker marker;
    if (!json::GetU32(m, "id", &marker.id)) {
      return Fail(where + ".id", "required unsigned 32-bit integer");
    }
    if (!ReadTime(m, where, &marker.time)) return false;
    out->push_back(marker);
  }
  return true;
}

// Handles the list as ReadMarkers does: missing means none, and file order is kept without sorting
// by time.
bool ClipLoader::ReadEvents(const Value& root, std::vector<std::unique_ptr<ClipEventBase>>* out) {
  const Value* list = json::Find(root, "events");
  if (list == nullptr) return true;
  if (!list->IsArray()) return Fail("events", "must be an array");
  if (list->Size() > kMaxEvents) {
    return Fail("events", "more than " + std::to_string(kMaxEvents) + " events");
  }
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    std::unique_ptr<ClipEventBase> ev;
    if (!ReadEvent((*list)[i], "events[" + std::to_string(i) + "]", &ev)) return false;
    // The per-type readers allocate with nothrow new and return true even when that yields null.
    // This check turns such a result into a failed load, so the finished list never holds a null
    // event.
    if (ev == nullptr) return Fail("events", "out of memory");
    out->push_back(std::move(ev));
  }
  return true;
}

// Records are given as a string (its bytes, zero-filled to the record size) or
// as an array of byte values 0..255 (zero-filled likewise).
template <size_t N>
bool ClipLoader::ReadRecords(const Value& obj, const char* key, const std::string& where,
                             std::vector<std::array<uint8_t, N>>* out) {
  // N is deduced from the element type of `out`, so the caller's vector decides the record size. A
  // missing key leaves the vector empty.
  const Value* list = json::Find(obj, key);
  if (list == nullptr) return true;
  const std::string at = where + "." + key;
  if (!list->IsArray()) return Fail(at, "must be an array of records");
  if (list->Size() > kMaxEventRecords) {
    return Fail(at, "more than " + std::to_string(kMaxEventRecords) + " records");
  }
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const std::string rat = at + "[" + std::to_string(i) + "]";
    const Value& r = (*list)[i];
    // The braces zero every byte, which provides the filling for short records. With N = 4, the
    // string "ab" becomes 0x61 0x62 0x00 0x00.
    std::array<uint8_t, N> rec{};
    if (r.IsString()) {
      // The length counts bytes, not characters, so a non-ASCII character uses up several. This
      // bound also keeps the memcpy below inside `rec`. Embedded NULs are copied like other bytes.
      if (r.GetStringLength() > N) {
        return Fail(rat, "a record string may hold at most " + std::to_string(N) + " bytes");
      }
      std::memcpy(rec.data(), r.GetString(), r.GetStringLength());
    } else if (r.IsArray()) {
      if (r.Size() > N) {
        return Fail(rat, "a record may hold at most " + std::to_string(N) + " bytes");
      }
      for (rapidjson::SizeType j = 0; j < r.Size(); ++j) {
        int32_t byte = 0;
        // Read as a full int32 and tested before narrowing; otherwise 256 would be stored as 0 and
        // -1 as 255.
        if (!json::AsI32(r[j], &byte) || byte < 0 || byte > 255) {
          return Fail(rat + "[" + std::to_string(j) + "]", "must be an integer from 0 to 255");
        }
        rec[j] = static_cast<uint8_t>(byte);
      }
    } else {
      return Fail(rat, "a record must be a string or an array of byte values");
    }
    out->push_back(rec);
  }
  return true;
}

// Picks the reader by "type". Each reader then checks the members against its own list, so a
// "value" in a text event, for example, is an error.
bool ClipLoader::ReadEvent(const Value& ev, const std::string& where,
                           std::unique_ptr<ClipEventBase>* out) {
  if (!ev.IsObject()) return Fail(where, "must be an object");
  int32_t type = 0;
  if (!json::GetI32(ev, "type", &type) || type < 10 || type > 14) {
    return Fail(where + ".type", "required integer from 10 to 14");
  }
  switch (type) {
    case 10:
      return ReadTagEvent(ev, where, out);
    case 11:
      return ReadRecordEvent(ev, where, out);
    case 12:
      return ReadU16Event(ev, where, out);
    case 13:
      return ReadU32Event(ev, where, out);
    // Only 14 gets here, because the range check above has refused the rest. A new type needs both
    // a wider range there and its own case here, or it would be read as a text event.
    default:
      return ReadTextEvent(ev, where, out);
  }
}

// Type 10: a name, three optional flags and four optional values.
bool ClipLoader::ReadTagEvent(const Value& ev, const std::string& where,
                              std::unique_ptr<ClipEventBase>* out) {
  float time = 0.0f;
  if (!CheckMembers(ev, {"type", "time", "name", "flags", "values"}, where)) return false;
  if (!ReadTime(ev, where, &time)) return false;
  std::string name;
  if (!json::GetString(ev, "name", &name)) return Fail(where + ".name", "required string");
  // Zeroed, so an event without "flags" gets three zeros. When the member is present it must have
  // all three entries; a shorter list is refused, not padded.
  std::array<uint8_t, 3> flags{};
  if (const Value* f = json::Find(ev, "flags")) {
    if (!f->IsArray() || f->Size() != 3) {
      return Fail(where + ".flags", "must be an array of 3 integers from 0 to 255");
    }
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
      int32_t v = 0;
      if (!json::AsI32((*f)[i], &v) || v < 0 || v > 255) {
        return Fail(where + ".flags[" + std::to_string(i) + "]",
                    "must be an integer from 0 to 255");
      }
      flags[i] = static_cast<uint8_t>(v);
    }
  }
  // Likewise four zeros when "values" is left out.
  std::array<float, 4> values{};
  if (const Value* v = json::Find(ev, "values")) {
    if (!json::GetFloatArray(*v, values.data(), values.size())) {
      return Fail(where + ".values", "must be an array of 4 finite numbers");
    }
  }
  // `out` may be null after this even though the method returns true; ReadEvents tests for it. The
  // same holds for the other event readers.
  out->reset(new (std::nothrow) TagEvent(time, flags, std::move(name), values));
  return true;
}

// Type 11: two optional lists of records.
bool ClipLoader::ReadRecordEvent(const Value& ev, const std::string& where,
                                 std::unique_ptr<ClipEventBase>* out) {
  float time = 0.0f;
  if (!CheckMembers(ev, {"type", "time", "recordsA", "recordsB"}, where)) return false;
  if (!ReadTime(ev, where, &time)) return false;
  std::vector<RecordA> a;
  std::vector<RecordB> b;
  // Either list may be missing or empty, even both, and the event is still created. The key
  // becomes part of the error position, as in events[3].recordsA[0].
  if (!ReadRecords(ev, "recordsA", where, &a)) return false;
  if (!ReadRecords(ev, "recordsB", where, &b)) return false;
  out->reset(new (std::nothrow) RecordEvent(time, std::move(a), std::move(b)));
  return true;
}

// Type 12: one value from 0 to 65535.
bool ClipLoader::ReadU16Event(const Value& ev, const std::string& where,
                              std::unique_ptr<ClipEventBase>* out) {
  float time = 0.0f;
  if (!CheckMembers(ev, {"type", "time", "value"}, where)) return false;
  if (!ReadTime(ev, where, &time)) return false;
  uint32_t v = 0;
  // Read as 32 bits first so that 65536 is refused here; the cast below would otherwise turn it
  // into 0.
  if (!json::GetU32(ev, "value", &v) || v > 0xFFFFu) {
    return Fail(where + ".value", "required integer from 0 to 65535");
  }
  out->reset(new (std::nothrow) U16Event(time, static_cast<uint16_t>(v)));
  return true;
}

// Type 13: one unsigned 32-bit value.
bool ClipLoader::ReadU32Event(const Value& ev, const std::string& where,
                              std::unique_ptr<ClipEventBase>* out) {
  float time = 0.0f;
  if (!CheckMembers(ev, {"type", "time", "value"}, where)) return false;
  if (!ReadTime(ev, where, &time)) return false;
  uint32_t v = 0;
  // No range test follows, since every uint32_t value is allowed.
  if (!json::GetU32(ev, "value", &v)) {
    return Fail(where + ".value", "required integer from 0 to 4294967295");
  }
  out->reset(new (std::nothrow) U32Event(time, v));
  return true;
}

// Type 14: one text.
bool ClipLoader::ReadTextEvent(const Value& ev, const std::string& where,
                               std::unique_ptr<ClipEventBase>* out) {
  float time = 0.0f;
  if (!CheckMembers(ev, {"type", "time", "text"}, where)) return false;
  if (!ReadTime(ev, where, &time)) return false;
  std::string text;
  // The text is required, and unlike record strings no length limit is applied to it here.
  if (!json::GetString(ev, "text", &text)) return Fail(where + ".text", "required string");
  out->reset(new (std::nothrow) TextEvent(time, std::move(text)));
  return true;
}

}  // namespace clipmgr
}  // namespace pelm
