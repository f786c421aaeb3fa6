// Sync markers and annotation events from glTF animation extras or from a
// sidecar file. Both use the clip format's own layout for the entries, with
// times on the source file's timeline; the payload members are copied into
// the clip as they stand, and the written clip is loaded back by the library,
// which checks them.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/json.h"
#include "import.h"

namespace animimport {

namespace {

using pelm::Value;

// Turns JSON lists of sync markers and events into the annotation lists of an animation.
// ParseAnnotations and ApplySidecar both end in ParseValue, which checks one object and stores
// each entry as a time plus ready-made JSON text for its other members. ApplySidecar looks its
// targets up by name among scenes already read, so it has to run after their animations are in
// place. A failure returns false with a message that starts with the place the caller handed down.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The members of `obj` other than "time", as JSON text without braces,
// "type" first.
std::string OtherMembers(const Value& obj) {
  // For {"time": 1.5, "x": 2, "type": 10} the result is "type": 10, "x": 2. Members other than
  // "type" keep their source order, and an object with only a time gives an empty string.
  std::string out;
  std::vector<Value::ConstMemberIterator> members;
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    const std::string name = it->name.GetString();
    if (name == "time") continue;
    if (name == "type") {
      members.insert(members.begin(), it);
    } else {
      members.push_back(it);
    }
  }
  for (const auto& it : members) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.String(it->name.GetString(), it->name.GetStringLength());
    out += (out.empty() ? "" : ", ") + std::string(sb.GetString()) + ": ";
    // The key is already copied into `out`, so the buffer can be reused. The value needs a writer
    // of its own because a rapidjson writer accepts a single root value.
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> wv(sb);
    it->value.Accept(wv);
    out += sb.GetString();
  }
  return out;
}

// The type is tested before GetDouble, which rapidjson allows on numbers only. `out` is written
// only on success.
bool ReadTime(const Value& entry, const std::string& who, double* out, std::string* error) {
  const Value* t = pelm::json::Find(entry, "time");
  if (t == nullptr || !t->IsNumber() || !std::isfinite(t->GetDouble()) || t->GetDouble() < 0.0) {
    *error = who + ": \"time\" must be a number of seconds, 0 or more";
    return false;
  }
  *out = t->GetDouble();
  return true;
}

// Entries are gathered in local lists and moved into `anim` at the very end, so an error in any
// entry leaves the animation as it was.
bool ParseValue(const Value& root, const std::string& where, Animation* anim, std::string* error) {
  if (!root.IsObject()) {
    *error = where + ": must be a JSON object";
    return false;
  }
  std::vector<Annotation> markers, events;
  bool hasMarkers = false, hasEvents = false;
  if (const Value* list = pelm::json::Find(root, "syncMarkers")) {
    hasMarkers = true;
    if (!list->IsArray()) {
      *error = where + ": \"syncMarkers\" must be an array";
      return false;
    }
    for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
      const Value& m = (*list)[i];
      const std::string who = where + ", syncMarkers[" + std::to_string(i) + "]";
      if (!m.IsObject()) {
        *error = who + ": must be an object {\"id\", \"time\"}";
        return false;
      }
      uint32_t id = 0;
      if (!pelm::json::GetU32(m, "id", &id)) {
        *error = who + ": \"id\" must be an integer from 0 to 4294967295";
        return false;
      }
      // Only the id and the time are carried over, so another member would vanish silently; it is
      // refused instead.
      for (auto it = m.MemberBegin(); it != m.MemberEnd(); ++it) {
        const std::string key = it->name.GetString();
        if (key != "id" && key != "time") {
          *error = who + ": unknown member " + Quote(key) + " (a marker has \"id\" and \"time\")";
          return false;
        }
      }
      Annotation a;
      if (!ReadTime(m, who, &a.time, error)) return false;
      a.members = "\"id\": " + std::to_string(id);
      markers.push_back(a);
    }
  }
  if (const Value* list = pelm::json::Find(root, "events")) {
    hasEvents = true;
    if (!list->IsArray()) {
      *error = where + ": \"events\" must be an array";
      return false;
    }
    for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
      const Value& e = (*list)[i];
      const std::string who = where + ", events[" + std::to_string(i) + "]";
      if (!e.IsObject()) {
        *error = who + ": must be an object {\"type\", \"time\", ...}";
        return false;
      }
      int32_t type = 0;
      // Both ends of the range are allowed. The other payload members are not looked at here;
      // OtherMembers copies them as text.
      if (!pelm::json::GetI32(e, "type", &type) || type < 10 || type > 14) {
        *error = who + ": \"type\" must be an integer from 10 to 14";
        return false;
      }
      Annotation a;
      if (!ReadTime(e, who, &a.time, error)) return false;
      a.members = OtherMembers(e);
      events.push_back(a);
    }
  }
  // A list replaces the old one only if its member is present: an empty array clears the list, a
  // missing member leaves it alone.
  if (hasMarkers) anim->markers = std::move(markers);
  if (hasEvents) anim->events = std::move(events);
  return true;
}

}  // namespace

bool ParseAnnotations(const std::string& json, const std::string& where, Animation* anim,
                      std::string* error) {
  rapidjson::Document doc;
  if (!pelm::json::Parse(doc, json.data(), json.size())) {
    *error = where + ": not valid JSON";
    return false;
  }
  return ParseValue(doc, where, anim, error);
}

bool ApplySidecar(const std::string& path, std::vector<Scene>* scenes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  rapidjson::Document doc;
  if (!pelm::json::Parse(doc, text.data(), text.size())) {
    *error = path + ": not valid JSON";
    return false;
  }
  const Value* anims = pelm::json::Find(doc, "animations");
  if (anims == nullptr || !anims->IsObject()) {
    *error = path + ": must be an object with an \"animations\" object";
    return false;
  }
  // Entries are applied one after another, so those before a failing entry have already changed
  // their animations.
  for (auto it = anims->MemberBegin(); it != anims->MemberEnd(); ++it) {
    const std::string name = it->name.GetString();
    Animation* target = nullptr;
    // Collects every animation name on the way, for the message when nothing matches.
    std::string known;
    for (Scene& scene : *scenes) {
      for (Animation& a : scene.animations) {
        if (a.name == name) target = &a;
        known += (known.empty() ? "" : ", ") + Quote(a.name);
      }
    }
    if (target == nullptr) {
      *error = path + ": animation " + Quote(name) + " is not in the imported files (" +
               (known.empty() ? std::string("they have no animations") : "they have " + known) +
               ")";
      return false;
    }
    // Parsing works on a copy, so the target changes only once its whole entry has been accepted.
    Animation updated = *target;
    // ParseValue keeps a list whose member is missing, so both are emptied first. An entry with
    // only "events" therefore also removes the markers the animation had from its source file.
    updated.markers.clear();
    updated.events.clear();
    if (!ParseValue(it->value, path + ", animation " + Quote(name), &updated, error)) return false;
    target->markers = std::move(updated.markers);
    target->events = std::move(updated.events);
    target->annotationsFromSidecar = true;
  }
  return true;
}

}  // namespace animimport
