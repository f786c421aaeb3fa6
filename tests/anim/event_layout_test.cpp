// Event records seen through their layouts: every event a controller
// broadcasts writes only the fields its type's layout names (a field written
// at a wrong offset lands in bytes the layout calls unused and shows), and the
// typed view reads back what the writers put in.
#include "host/event_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "support/test_util.h"

namespace {

using pelm::GenericEvent;

// Returns true for a length of zero, so callers must rule out an empty buffer themselves.
bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The record with its header and every field named by the layout of its
// type cleared; empty when the type has no layout.
std::vector<uint8_t> UnnamedBytes(int type, const GenericEvent& e) {
  std::vector<uint8_t> out(sizeof(GenericEvent));
  // Copies the cleared layout back over the zeroed output. The layout must not be larger than
  // GenericEvent, or the copy would run past the vector.
  auto put = [&out](const auto& layout) { std::memcpy(out.data(), &layout, sizeof(layout)); };
  switch (type) {
    case pelm::HSM_EVENT_SM_TRANSITION: {
      // Here and in the other cases v is a copy, so clearing its fields leaves the recorded event
      // as it was. Whatever remains non-zero was written outside the named fields.
      auto v = pelm::ReadEventAs<pelm::SMTransitionEventLayout>(e);
      v.header = {};
      v.transition = v.left = v.entered = v.reserved = v.node = 0;
      std::memset(v.leftName, 0, sizeof(v.leftName));
      std::memset(v.enteredName, 0, sizeof(v.enteredName));
      put(v);
      break;
    }
    // These four types share one layout. An event type that uses it belongs in this group,
    // otherwise it falls to the default and is reported as having no layout.
    case pelm::HSM_EVENT_NONE:
    case pelm::HSM_EVENT_CLIP_START:
    case pelm::HSM_EVENT_CLIP_END:
    case pelm::HSM_EVENT_TRANSITION_FINISHED: {
      auto v = pelm::ReadEventAs<pelm::PlaybackEventLayout>(e);
      v.header = {};
      std::memset(v.ownerName, 0, sizeof(v.ownerName));
      std::memset(v.clipName, 0, sizeof(v.clipName));
      v.loop = 0;
      v.clipTime = v.duration = 0.0f;
      put(v);
      break;
    }
    case pelm::HSM_EVENT_CLIP_TAG: {
      auto v = pelm::ReadEventAs<pelm::ClipTagEventLayout>(e);
      v.header = {};
      std::memset(v.flags, 0, sizeof(v.flags));
      v.one = 0;
      std::memset(v.name, 0, sizeof(v.name));
      std::memset(v.values, 0, sizeof(v.values));
      put(v);
      break;
    }
    case pelm::HSM_EVENT_CLIP_RECORDS: {
      auto v = pelm::ReadEventAs<pelm::ClipRecordsEventLayout>(e);
      v.header = {};
      // Only the records the counts announce may be non-zero.
      for (size_t i = 0; i < v.countA && i < v.kMaxRecords; ++i) {
        std::memset(v.recordsA[i], 0, sizeof(v.recordsA[i]));
      }
      for (size_t i = 0; i < v.countB && i < v.kMaxRecords; ++i) {
        std::memset(v.recordsB[i], 0, sizeof(v.recordsB[i]));
      }
      // The counts are cleared last because the loops above use them as limits; zeroing them
      // earlier would leave announced records standing as false failures.
      v.countA = v.countB = 0;
      put(v);
      break;
    }
    case pelm::HSM_EVENT_CLIP_U16: {
      auto v = pelm::ReadEventAs<pelm::ClipU16EventLayout>(e);
      v.header = {};
      v.value = 0;
      put(v);
      break;
    }
    case pelm::HSM_EVENT_CLIP_U32: {
      auto v = pelm::ReadEventAs<pelm::ClipU32EventLayout>(e);
      v.header = {};
      v.value = 0;
      put(v);
      break;
    }
    case pelm::HSM_EVENT_CLIP_TEXT: {
      auto v = pelm::ReadEventAs<pelm::ClipTextEventLayout>(e);
      v.header = {};
      // Only the pointer value is cleared and it is never followed, since the string may be gone
      // by the time recorded events are examined.
      v.text = nullptr;
      put(v);
      break;
    }
    default:
      // An empty vector marks an unknown type, which differs from a full-size vector of zeros, the
      // result for a well-formed event.
      out.clear();
  }
  return out;
}

// Copies every record and, for type 14, the text while the pointer is valid.
struct LayoutRecorder : testutil::Recorder {
  // Saves the text and then passes the event on to the base recorder, without which types and
  // events would stay empty. A null text is stored as an empty string, because building a
  // std::string from null is undefined.
  int OnBroadcast(int type, const GenericEvent* e) override {
    if (type == pelm::HSM_EVENT_CLIP_TEXT) {
      const auto v = pelm::ReadEventAs<pelm::ClipTextEventLayout>(*e);
      texts.emplace_back(v.text != nullptr ? v.text : "");
    }
    return Recorder::OnBroadcast(type, e);
  }
  std::vector<std::string> texts;
};

// Relies on types and events being parallel, with entry i of both describing the same broadcast.
void ExpectOnlyNamedBytes(const LayoutRecorder& rec) {
  for (size_t i = 0; i < rec.events.size(); ++i) {
    const std::vector<uint8_t> rest = UnnamedBytes(rec.types[i], rec.events[i]);
    // This check comes first because AllZero accepts an empty buffer, so a type without a layout
    // would otherwise pass. A failure here leaves this helper only; the calling test carries on.
    ASSERT_FALSE(rest.empty()) << "event type " << rec.types[i] << " has no layout";
    EXPECT_TRUE(AllZero(rest.data(), rest.size()))
        << "event " << i << " of type " << rec.types[i] << " wrote outside its layout";
  }
}

// A file that cannot be opened yields an empty string rather than an error, so the caller has to
// check for that. Binary mode keeps the bytes unchanged.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(EventLayouts, ClipEventsWriteOnlyTheirNamedFields) {
  const std::string events =
      "\"events\": ["
      "{\"type\": 10, \"time\": 0.0, \"name\": \"step\", \"flags\": [1, 2, 3], \"values\": [1.5, "
      "2, 3, 4]},"
      "{\"type\": 11, \"time\": 0.02, \"recordsA\": [\"a\", \"b\"], \"recordsB\": [[1, 2, 3, "
      "255]]},"
      "{\"type\": 12, \"time\": 0.03, \"value\": 65535},"
      "{\"type\": 13, \"time\": 0.04, \"value\": 4000000000},"
      "{\"type\": 14, \"time\": 0.05, \"text\": \"hello\"}], ";
  testutil::TempDir dir;
  dir.Write("c.json", testutil::RampClip(2, 31, 30.0f, events));
  const std::string def = testutil::Definition(
      "[]",
      "[" +
          testutil::GraphState(1, "G",
                               testutil::Output(5, 1) + "," +
                                   testutil::Node("ANIMATION", 9, "5",
                                                  "\"ANIM_ClipName\": \"c.json\", "
                                                  "\"NODE_Loop\": true")) +
          "]",
      "[]", 2);
  testutil::Rig rig(def, dir.path());
  pelm::AnimCtrl* c = rig.Make();
  ASSERT_NE(c, nullptr);
  LayoutRecorder rec;
  c->Subscribe(&rec, -1);
  // 40 steps of 50 ms make 2 s, twice the length of the 1 s clip. The loop point is therefore
  // crossed and playback events appear beside the five kinds of clip event.
  for (int i = 0; i < 40; ++i) c->Update(50.0f, true);
  std::map<int, int> seen;
  for (int t : rec.types) ++seen[t];
  // Indexing the map adds a zero for a type that never came, so an absent type fails the
  // comparison instead of throwing.
  for (int t : {7, 8, 10, 11, 12, 13, 14}) EXPECT_GT(seen[t], 0) << "no event of type " << t;
  ExpectOnlyNamedBytes(rec);

  // The typed views read what the writers wrote.
  const int tagAt = rec.OfType(pelm::HSM_EVENT_CLIP_TAG).front();
  const auto tag = pelm::ReadEventAs<pelm::ClipTagEventLayout>(rec.events[tagAt]);
  EXPECT_EQ(tag.header.sourceID, 9u);
  EXPECT_EQ(tag.flags[0], 1);
  // The clip lists its flags as 1, 2, 3, but the record stores the third before the second: 1, 3,
  // 2.
  EXPECT_EQ(tag.flags[1], 3);
  EXPECT_EQ(tag.flags[2], 2);
  EXPECT_EQ(tag.one, 1);
  EXPECT_STREQ(tag.name, "step");
  EXPECT_EQ(tag.values[0], 1.5f);
  EXPECT_EQ(tag.values[3], 4.0f);
  const auto recs = pelm::ReadEventAs<pelm::ClipRecordsEventLayout>(
      rec.events[rec.OfType(pelm::HSM_EVENT_CLIP_RECORDS).front()]);
  EXPECT_EQ(recs.countA, 2);
  EXPECT_EQ(recs.countB, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(recs.recordsA[1]), "b");
  EXPECT_EQ(recs.recordsB[0][3], 255);
  const auto start = pelm::ReadEventAs<pelm::PlaybackEventLayout>(
      rec.events[rec.OfType(pelm::HSM_EVENT_CLIP_START).front()]);
  EXPECT_STREQ(start.clipName, "c.json");
  EXPECT_EQ(start.loop, 1);
  // 31 frames at 30 per second span 30 intervals, hence exactly 1 second.
  EXPECT_EQ(start.duration, 1.0f);
  // Without this check the loop below would pass when no text had been captured at all.
  ASSERT_FALSE(rec.texts.empty());
  for (const std::string& t : rec.texts) EXPECT_EQ(t, "hello");
}

TEST(EventLayouts, MachineAndCrossFadeEventsWriteOnlyTheirNamedFields) {
  // Drives each bundled definition through its state switches: the embedded
  // machines of the all-node example (type 3) and the top-level cross-fades
  // of the character (type 20).
  struct Case {
    const char* file;
    std::vector<int> types;
    // A plain function pointer is enough because the lambdas capture nothing; controller and frame
    // arrive as arguments.
    void (*drive)(pelm::AnimCtrl* c, int frame);
  };
  const Case cases[] = {
      {"all_nodes.json",
       {pelm::HSM_EVENT_SM_TRANSITION, pelm::HSM_EVENT_CLIP_START},
       [](pelm::AnimCtrl* c, int frame) {
         // Integer division steps the mode through 0, 1, 2 and 3 over the 600 frames, changing at
         // frames 150, 300 and 450.
         c->SetParameter(c->FindParameter("mode"), frame / 150);
         c->SetParameter(c->FindParameter("stance"), frame >= 320 && frame < 430 ? 1 : 0);
         // Posted once, at a frame that lies inside the stance window of 320 to 429.
         if (frame == 410) c->PostMessage("toIdle");
       }},
      {"character.json",
       {pelm::HSM_EVENT_TRANSITION_FINISHED, pelm::HSM_EVENT_CLIP_START},
       [](pelm::AnimCtrl* c, int frame) {
         c->SetParameter(c->FindParameter("mode"), frame >= 100 && frame < 300 ? 1 : 0);
         // Fires at frames 40, 160, 280, 400 and 520, so the message arrives both while mode is 1
         // and while it is 0.
         if (frame % 120 == 40) c->PostMessage("wave");
       }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.file);
    // The file name is appended without a separator, so the directory macro has to end with one.
    const std::string text = ReadText(std::string(ANIMCTRL_EXAMPLES_DIR) + cs.file);
    ASSERT_FALSE(text.empty());
    testutil::Rig rig(text, ANIMCTRL_EXAMPLES_DIR, cs.file);
    pelm::AnimCtrl* c = rig.Make();
    ASSERT_NE(c, nullptr);
    LayoutRecorder rec;
    c->Subscribe(&rec, -1);
    for (int frame = 0; frame < 600; ++frame) {
      // Parameters and messages are set before the update, so that the same frame's update can act
      // on them. 600 frames at 60 per second cover 10 s.
      cs.drive(c, frame);
      c->Update(1000.0f / 60.0f, true);
    }
    std::map<int, int> seen;
    for (int t : rec.types) ++seen[t];
    for (int t : cs.types) EXPECT_GT(seen[t], 0) << "no event of type " << t;
    ExpectOnlyNamedBytes(rec);
    for (int i : rec.OfType(pelm::HSM_EVENT_SM_TRANSITION)) {
      const auto sw = pelm::ReadEventAs<pelm::SMTransitionEventLayout>(rec.events[i]);
      // A switch must join two different states, so a state re-entering itself would fail here,
      // and the event must name a non-zero node.
      EXPECT_NE(sw.left, sw.entered);
      EXPECT_NE(sw.node, 0u);
    }
    for (int i : rec.OfType(pelm::HSM_EVENT_TRANSITION_FINISHED)) {
      const auto done = pelm::ReadEventAs<pelm::PlaybackEventLayout>(rec.events[i]);
      EXPECT_STREQ(done.ownerName, done.clipName) << "the state name fills both fields";
    }
  }
}

}  // namespace
