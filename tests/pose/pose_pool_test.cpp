#include "pose/pose_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/base_lib.h"
#include "pose/blend.h"
#include "pose/clip_sampling.h"

namespace pelm {
namespace {

// Looks at raw bytes rather than fields, so padding counts too: a buffer passes only if its whole
// memory was zero-filled. The sizeof factor makes the product a size_t, so it isn't computed in 32
// bits on 64-bit targets.
bool AllBytesZero(const BoneData* buffer, uint32_t count) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
  for (size_t i = 0; i < sizeof(BoneData) * count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Fills the buffer with a non-zero pattern, so that any clearing on reuse would show. Afterwards
// the tests read only fields they have written again.
void Poison(BoneData* buffer, uint32_t count) {
  std::memset(static_cast<void*>(buffer), 0xde, sizeof(BoneData) * count);
}

bool AllBytesDe(const BoneData* buffer, uint32_t count) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
  for (size_t i = 0; i < sizeof(BoneData) * count; ++i) {
    if (bytes[i] != 0xde) return false;
  }
  return true;
}

// Exact comparison is right here: the values must be assigned on acquisition, not computed, so no
// tolerance is needed.
void ExpectIdentity(const TrajectoryDelta& d) {
  EXPECT_EQ(d.rotation.x, 0.0f);
  EXPECT_EQ(d.rotation.y, 0.0f);
  EXPECT_EQ(d.rotation.z, 0.0f);
  EXPECT_EQ(d.rotation.w, 1.0f);
  EXPECT_EQ(d.position.x, 0.0f);
  EXPECT_EQ(d.position.y, 0.0f);
  EXPECT_EQ(d.position.z, 0.0f);
}

class PosePoolTest : public ::testing::Test {
 protected:
  // Runs before each fixture test, so no buffer is ever acquired while the bone count is still 0.
  void SetUp() override { pool.SetBoneCount(kBones); }
  static constexpr uint32_t kBones = 5;
  PosePool pool;

 public:
  static constexpr uint32_t kBonesPublic = kBones;
};

TEST(PosePoolFresh, StartsEmpty) {
  PosePool pool;
  EXPECT_EQ(pool.GetBoneCount(), 0u);
  EXPECT_EQ(pool.GetFrameBufferCount(), 0u);
  // Peeks at the index the next acquisition would return without taking it; GetPose(0) is still
  // null afterwards.
  EXPECT_EQ(pool.GetNextPose(), 0);
  EXPECT_EQ(pool.GetPersistentBufferCount(), 0u);
  EXPECT_EQ(pool.GetPose(0), nullptr);
  EXPECT_EQ(pool.GetPose(-1), nullptr);
  EXPECT_EQ(pool.FindTrajectoryDelta(-1), nullptr);
  EXPECT_EQ(pool.FindTrajectoryDelta(0), nullptr);
}

TEST_F(PosePoolTest, FirstFrameGrowsToThreeZeroFilledBuffers) {
  for (int expected = 0; expected < 3; ++expected) EXPECT_EQ(pool.AcquirePose(), expected);
  EXPECT_EQ(pool.GetFrameBufferCount(), 3u);
  EXPECT_EQ(pool.GetNextPose(), 3);
  for (int i = 0; i < 3; ++i) {
    BoneData* buffer = pool.GetPose(i);
    ASSERT_NE(buffer, nullptr);
    // Every byte zero: not valid and rotation all zeros, not the identity.
    EXPECT_TRUE(AllBytesZero(buffer, kBones)) << "buffer " << i;
    EXPECT_FALSE(buffer[kBones - 1].valid);
    EXPECT_EQ(buffer[0].rotation.w, 0.0f);
    EXPECT_EQ(buffer[0].scale, 0.0f);
  }
  EXPECT_NE(pool.GetPose(0), pool.GetPose(1));
  EXPECT_NE(pool.GetPose(1), pool.GetPose(2));
  EXPECT_EQ(pool.GetPose(3), nullptr);
}

TEST_F(PosePoolTest, NextFrameReusesBuffersWithTheirOldContents) {
  // These pointers are held while more buffers are acquired, so growth must not move the ones
  // already handed out.
  BoneData* seen[3];
  for (int i = 0; i < 3; ++i) {
    seen[i] = pool.GetPose(pool.AcquirePose());
    Poison(seen[i], kBones);
    // A different marker per buffer (10, 11, 12) exposes both clearing and swapped buffers after
    // the reset.
    seen[i][2].position.x = static_cast<float>(10 + i);
  }

  pool.ResetFrame();
  EXPECT_EQ(pool.GetNextPose(), 0);
  // Buffers stay addressable after the reset; the frame simply restarts at 0.
  EXPECT_EQ(pool.GetPose(2), seen[2]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pool.AcquirePose(), i);
    EXPECT_EQ(pool.GetPose(i), seen[i]);
    EXPECT_EQ(pool.GetPose(i)[2].position.x, static_cast<float>(10 + i));
  }
  EXPECT_EQ(pool.GetFrameBufferCount(), 3u);

  // A fourth pose grows by exactly one zero-filled buffer.
  EXPECT_EQ(pool.AcquirePose(), 3);
  EXPECT_EQ(pool.GetFrameBufferCount(), 4u);
  EXPECT_TRUE(AllBytesZero(pool.GetPose(3), kBones));
}

TEST_F(PosePoolTest, GetPoseRejectsOutOfRangeIndices) {
  pool.AcquirePose();
  pool.AcquirePose();
  const struct {
    int index;
    // With two buffers acquired, 0 and 1 are the whole valid range and 2 is the first index past
    // it.
    bool found;
  } cases[] = {{-1, false}, {-2, false}, {INT32_MIN, false}, {0, true},
               {1, true},   {2, false},  {INT32_MAX, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(pool.GetPose(c.index) != nullptr, c.found) << "index " << c.index;
  }
}

TEST_F(PosePoolTest, SameKeyTwiceFindsTheSecondRecord) {
  TrajectoryDelta* first = nullptr;
  TrajectoryDelta* second = nullptr;
  pool.AcquireTrajectoryDelta(4, &first);
  ASSERT_NE(first, nullptr);
  // Marks the first record, so the identity check on the second also shows that the same key twice
  // doesn't share storage. The pointer is read again after the second acquisition, so records must
  // stay put.
  first->position.x = 7.0f;
  pool.AcquireTrajectoryDelta(4, &second);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(pool.FindTrajectoryDelta(4), second);
  ExpectIdentity(*second);
  EXPECT_EQ(first->position.x, 7.0f);  // the first record is left alone
  EXPECT_EQ(pool.FindTrajectoryDelta(3), nullptr);
  EXPECT_EQ(pool.FindTrajectoryDelta(5), nullptr);
}

TEST_F(PosePoolTest, KeysHaveSeparateSlotsIncludingMinusOne) {
  TrajectoryDelta* byKey[4] = {};
  const int keys[4] = {-1, 0, 1, 9};
  for (int k = 0; k < 4; ++k) {
    pool.AcquireTrajectoryDelta(keys[k], &byKey[k]);
    ASSERT_NE(byKey[k], nullptr);
    byKey[k]->position.y = static_cast<float>(k);
  }
  // Checked only after all four writes: if two keys shared a record, the later value would have
  // replaced the earlier one.
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(pool.FindTrajectoryDelta(keys[k]), byKey[k]) << "key " << keys[k];
    EXPECT_EQ(pool.FindTrajectoryDelta(keys[k])->position.y, static_cast<float>(k));
  }
  // 2 and 8 fall in the gap between acquired keys 1 and 9, -2 and 10 just outside them, so an
  // unused slot must read as missing too.
  const int missing[] = {-2, 2, 8, 10, 1000, INT32_MIN, INT32_MAX};
  for (int key : missing) EXPECT_EQ(pool.FindTrajectoryDelta(key), nullptr) << "key " << key;
}

TEST_F(PosePoolTest, AcquiredRecordIsResetToIdentity) {
  TrajectoryDelta* d = nullptr;
  pool.AcquireTrajectoryDelta(0, &d);
  d->rotation = KQuaternion{1.0f, 2.0f, 3.0f, 4.0f};
  d->position = KVec3{5.0f, 6.0f, 7.0f};
  pool.ResetFrame();
  TrajectoryDelta* again = nullptr;
  // Key 2 gets the record key 0 had, since records are handed out by order of acquisition, not by
  // key.
  pool.AcquireTrajectoryDelta(2, &again);
  EXPECT_EQ(again, d);  // record 0 is reused for the first acquisition of the frame
  ExpectIdentity(*again);
}

TEST_F(PosePoolTest, StaleKeyIsNotFoundAfterReset) {
  TrajectoryDelta* d = nullptr;
  pool.AcquireTrajectoryDelta(3, &d);
  pool.AcquireTrajectoryDelta(-1, &d);
  ASSERT_NE(pool.FindTrajectoryDelta(3), nullptr);
  pool.ResetFrame();
  EXPECT_EQ(pool.FindTrajectoryDelta(3), nullptr);
  EXPECT_EQ(pool.FindTrajectoryDelta(-1), nullptr);

  // Re-acquired in the new frame, the key is found again, at the new record.
  pool.AcquireTrajectoryDelta(0, &d);
  TrajectoryDelta* three = nullptr;
  pool.AcquireTrajectoryDelta(3, &three);
  EXPECT_EQ(pool.FindTrajectoryDelta(3), three);
  EXPECT_EQ(pool.FindTrajectoryDelta(0), d);
  // Before the reset, key 3 had the first record and key -1 the second. Now key 0 has the first
  // and key 3 the second, so -1's old record is live again under another key and must still not be
  // found through -1.
  EXPECT_EQ(pool.FindTrajectoryDelta(-1), nullptr);
}

TEST_F(PosePoolTest, KeysWithoutASlotGetAScratchRecordThatIsNeverFound) {
  // The keys just outside the slotted range on both sides, plus the int extremes. The caller still
  // gets a writable identity record, so it needs no special case.
  const int keys[] = {-2, INT32_MIN, PosePool::kMaxDeltaKey + 1, INT32_MAX};
  for (int key : keys) {
    TrajectoryDelta* d = nullptr;
    pool.AcquireTrajectoryDelta(key, &d);
    ASSERT_NE(d, nullptr) << "key " << key;
    ExpectIdentity(*d);
    EXPECT_EQ(pool.FindTrajectoryDelta(key), nullptr) << "key " << key;
  }
  // The largest slotted key still works.
  TrajectoryDelta* top = nullptr;
  pool.AcquireTrajectoryDelta(PosePool::kMaxDeltaKey, &top);
  EXPECT_EQ(pool.FindTrajectoryDelta(PosePool::kMaxDeltaKey), top);
}

TEST_F(PosePoolTest, NullOutDoesNotConsumeARecord) {
  pool.AcquireTrajectoryDelta(1, nullptr);
  EXPECT_EQ(pool.FindTrajectoryDelta(1), nullptr);
  TrajectoryDelta* d = nullptr;
  pool.AcquireTrajectoryDelta(1, &d);
  ASSERT_NE(d, nullptr);
  pool.ResetFrame();
  TrajectoryDelta* first = nullptr;
  pool.AcquireTrajectoryDelta(2, &first);
  EXPECT_EQ(first, d);  // still record 0: the null call took none
}

TEST_F(PosePoolTest, PersistentBufferIsReusedAfterReturn) {
  BoneData* a = pool.TakePersistentBuffer();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(AllBytesZero(a, kBones));
  a[0].position.z = 3.0f;
  pool.ReturnPersistentBuffer(a);
  BoneData* again = pool.TakePersistentBuffer();
  EXPECT_EQ(again, a);
  // Returning doesn't clear: the old 3.0 is still there, so whoever takes a reused buffer must
  // overwrite it.
  EXPECT_EQ(again[0].position.z, 3.0f);
  EXPECT_EQ(pool.GetPersistentBufferCount(), 1u);

  // Persistent buffers are not frame buffers.
  EXPECT_EQ(pool.GetFrameBufferCount(), 0u);
  EXPECT_EQ(pool.GetPose(0), nullptr);
}

TEST_F(PosePoolTest, PersistentBuffersTakenTogetherAreDistinct) {
  BoneData* a = pool.TakePersistentBuffer();
  BoneData* b = pool.TakePersistentBuffer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  pool.ReturnPersistentBuffer(a);
  pool.ReturnPersistentBuffer(b);
  // The last one returned is handed out first.
  EXPECT_EQ(pool.TakePersistentBuffer(), b);
  EXPECT_EQ(pool.TakePersistentBuffer(), a);
  // The count covers buffers that exist, whether taken or free, so reuse leaves it at 2.
  EXPECT_EQ(pool.GetPersistentBufferCount(), 2u);
}

TEST_F(PosePoolTest, ReturningAForeignOrFreeBufferIsIgnored) {
  BoneData* a = pool.TakePersistentBuffer();
  BoneData foreign[kBones];
  pool.ReturnPersistentBuffer(foreign);
  pool.ReturnPersistentBuffer(nullptr);
  // A frame buffer belongs to the pool but not to the persistent set; accepting it would let one
  // buffer serve both uses.
  pool.ReturnPersistentBuffer(pool.GetPose(pool.AcquirePose()));
  pool.ReturnPersistentBuffer(a);
  pool.ReturnPersistentBuffer(a);  // second return of the same buffer
  EXPECT_EQ(pool.TakePersistentBuffer(), a);
  BoneData* b = pool.TakePersistentBuffer();
  // Had the second return been recorded, the free list would hold the buffer twice, two owners
  // would share it, and the count below would be 1.
  EXPECT_NE(b, a);  // not handed out twice
  EXPECT_EQ(pool.GetPersistentBufferCount(), 2u);
}

TEST(PosePoolBoneCount, RaisingTheCountNeverLeavesShortBuffers) {
  PosePool pool;
  pool.SetBoneCount(2);
  pool.AcquirePose();
  BoneData* persistent = pool.TakePersistentBuffer();
  // Returned before the count rises, so a free buffer sized for 2 bones is waiting when 64 are
  // needed.
  pool.ReturnPersistentBuffer(persistent);

  pool.SetBoneCount(64);
  pool.ResetFrame();
  const int index = pool.AcquirePose();
  ASSERT_EQ(index, 0);
  BoneData* frame = pool.GetPose(index);
  ASSERT_NE(frame, nullptr);
  // Under AddressSanitizer a short buffer shows here; otherwise all 64 read 0.
  EXPECT_TRUE(AllBytesZero(frame, 64));
  BoneData* bigger = pool.TakePersistentBuffer();
  ASSERT_NE(bigger, nullptr);
  EXPECT_TRUE(AllBytesZero(bigger, 64));
  // Still 1: the short buffer was replaced, not kept beside the larger one.
  EXPECT_EQ(pool.GetPersistentBufferCount(), 1u);

  // Lowering it keeps the larger buffers.
  pool.SetBoneCount(8);
  // No reset or acquisition comes between, so lowering the count alone must leave existing
  // pointers valid.
  EXPECT_EQ(pool.GetPose(0), frame);
  EXPECT_EQ(pool.GetBoneCount(), 8u);
}

// ---- Deferred poses ------------------------------------------------------------

// Key poses of kBones records whose sample at 0.25 is easy to tell apart.
struct Keys {
  Keys() {
    for (uint32_t i = 0; i < PosePoolTest::kBonesPublic; ++i) {
      a[i] = BoneData{};
      b[i] = BoneData{};
      a[i].position = KVec3{static_cast<float>(i), 0.0f, 0.0f};
      b[i].position = KVec3{static_cast<float>(i), 4.0f, 0.0f};
      a[i].valid = b[i].valid = true;
    }
  }
  DeferredPose Sample(const std::vector<bool>* mask) const {
    DeferredPose d;
    d.kind = DeferredPose::Kind::kSample;
    d.bones = static_cast<int>(PosePoolTest::kBonesPublic);
    d.mask = mask;
    d.a = KeySample{a, b, 0.25f, d.bones};
    return d;
  }
  BoneData a[8];
  BoneData b[8];
};

TEST_F(PosePoolTest, DeferredPoseIsWrittenWhenFirstReadAndCopiedStraightOut) {
  const std::vector<bool> mask(kBones, true);
  const Keys keys;
  pool.ResetFrame();
  const int index = pool.AcquirePose();
  Poison(pool.GetPose(index), kBones);
  pool.Defer(index, keys.Sample(&mask));
  ASSERT_NE(pool.FindDeferred(index), nullptr);

  // Straight into another buffer: the pool's own stays deferred.
  BoneData direct[kBones];
  Poison(direct, kBones);
  ASSERT_TRUE(pool.CopyPose(index, direct, static_cast<int>(kBones)));
  EXPECT_NE(pool.FindDeferred(index), nullptr);
  EXPECT_FLOAT_EQ(direct[2].position.y, 1.0f);

  // Reading the index writes the same records into the buffer.
  BoneData eager[kBones];
  Poison(eager, kBones);
  SampleKeyPoses(keys.a, keys.b, static_cast<int>(kBones), 0.25f, mask, static_cast<int>(kBones),
                 eager);
  const BoneData* buffer = pool.GetPose(index);
  EXPECT_EQ(pool.FindDeferred(index), nullptr);
  EXPECT_EQ(0, std::memcmp(buffer, eager, sizeof(eager)));
  EXPECT_EQ(0, std::memcmp(direct, eager, sizeof(eager)));

  // A partial copy, and a copy onto the buffer itself, read the buffer.
  pool.Defer(index, keys.Sample(&mask));
  BoneData part[kBones];
  Poison(part, kBones);
  ASSERT_TRUE(pool.CopyPose(index, part, 2));
  EXPECT_EQ(pool.FindDeferred(index), nullptr);
  EXPECT_EQ(0, std::memcmp(part, eager, 2 * sizeof(BoneData)));
  EXPECT_TRUE(AllBytesDe(part + 2, kBones - 2));
  pool.Defer(index, keys.Sample(&mask));
  ASSERT_TRUE(pool.CopyPose(index, pool.GetPose(index), static_cast<int>(kBones)));
  EXPECT_EQ(0, std::memcmp(pool.GetPose(index), eager, sizeof(eager)));

  EXPECT_FALSE(pool.CopyPose(index + 1, direct, static_cast<int>(kBones)));
  EXPECT_FALSE(pool.CopyPose(index, nullptr, static_cast<int>(kBones)));
  pool.Defer(index + 1, keys.Sample(&mask));  // no such buffer: ignored
  EXPECT_EQ(pool.FindDeferred(index + 1), nullptr);
}

TEST_F(PosePoolTest, DeferredPoseSurvivesResetsUntilItsIndexIsHandedOutAgain) {
  const std::vector<bool> mask(kBones, true);
  const Keys keys;
  pool.ResetFrame();
  const int first = pool.AcquirePose();
  const int second = pool.AcquirePose();
  pool.Defer(first, keys.Sample(&mask));
  pool.Defer(second, keys.Sample(&mask));
  // A frame that continues after the last full one's poses keeps them, and
  // so does the start of the next frame (a state switch reads them there).
  pool.ResetFrame(2);
  EXPECT_NE(pool.FindDeferred(first), nullptr);
  pool.ResetFrame();
  EXPECT_NE(pool.FindDeferred(second), nullptr);
  // Handed out again, the index holds what its new owner writes.
  EXPECT_EQ(pool.AcquirePose(), first);
  EXPECT_EQ(pool.FindDeferred(first), nullptr);
  EXPECT_NE(pool.FindDeferred(second), nullptr);
  // WriteDeferred settles the rest.
  pool.WriteDeferred();
  EXPECT_EQ(pool.FindDeferred(second), nullptr);
  EXPECT_FLOAT_EQ(pool.GetPose(second)[3].position.y, 1.0f);
}

// Writing a deferred pose goes straight to the kernel the general functions
// would pick; for every case, that kernel's or not, the records are those
// of SampleKeyPoses and BlendSampledPoses, bit for bit (a declined blend
// writes nothing, as BlendSampledPoses does).
TEST_F(PosePoolTest, DeferredPoseWritesWhatTheGeneralFunctionsWrite) {
  constexpr int n = static_cast<int>(kBones);
  std::vector<bool> mask(kBones, true);
  mask[1] = false;
  Keys keys;
  for (uint32_t i = 0; i < kBones; ++i) {
    // Turns about Z of 0.3 and 1.1 rad, so the slerp takes its arc path.
    keys.a[i].rotation = KQuaternion{0.0f, 0.0f, 0.1494381f, 0.9887711f};
    keys.b[i].rotation = KQuaternion{0.0f, 0.0f, 0.5226872f, 0.8525245f};
  }
  const float nan = std::nanf("");
  struct Case {
    DeferredPose::Kind kind;
    const BoneData* keyA;
    int keys;
    float fraction;
    float weight;
  } const cases[] = {
      {DeferredPose::Kind::kSample, keys.a, n, 0.25f, 0.0f},
      {DeferredPose::Kind::kSample, keys.a, n, 1.0f, 0.0f},
      {DeferredPose::Kind::kSample, keys.a, n - 3, 0.6f, 0.0f},  // records past the keys
      {DeferredPose::Kind::kSample, keys.a, n, 1.5f, 0.0f},      // outside [0, 1]
      {DeferredPose::Kind::kSample, keys.a, n, nan, 0.0f},
      {DeferredPose::Kind::kSample, nullptr, n, 0.25f, 0.0f},
      {DeferredPose::Kind::kBlend, keys.a, n, 0.25f, 0.35f},
      {DeferredPose::Kind::kBlend, keys.a, n, 0.0f, 1.0f},
      {DeferredPose::Kind::kBlend, keys.a, n, 0.25f, 1.5f},  // declined
      {DeferredPose::Kind::kBlend, keys.a, n, nan, 0.35f},   // declined
      {DeferredPose::Kind::kBlend, nullptr, n, 0.25f, 0.35f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " fraction "
                                    << c.fraction << " weight " << c.weight);
    DeferredPose d;
    d.kind = c.kind;
    d.bones = n;
    d.mask = &mask;
    d.a = KeySample{c.keyA, keys.b, c.fraction, c.keys};
    d.b = KeySample{keys.b, keys.a, 0.7f, n};
    d.weight = c.weight;
    BoneData got[kBones];
    BoneData want[kBones];
    Poison(got, kBones);
    Poison(want, kBones);
    WriteDeferredPose(d, got);
    if (c.kind == DeferredPose::Kind::kSample) {
      SampleKeyPoses(c.keyA, keys.b, c.keys, c.fraction, mask, n, want);
    } else {
      BlendSampledPoses(c.keyA, keys.b, c.fraction, keys.b, keys.a, 0.7f, n, c.weight, mask, want);
    }
    EXPECT_EQ(0, std::memcmp(got, want, sizeof(got)));
  }
}

}  // namespace
}  // namespace pelm

namespace pelm {
namespace {

// A reserved pool behaves as one that grows on demand (buffers appear,
// zero-filled, as they are first acquired; records reset to identity),
// takes every buffer and record from one block of its allocator (its six
// tables come from the allocator too), and allocates again only past the
// reserve.
TEST(PosePoolReserve, BehavesAsAGrowingPoolFromOneBlock) {
  DOLPBase::CountingAlloc alloc;
  {
    PosePool pool;
    pool.SetAllocator(&alloc);
    pool.SetBoneCount(5);
    ASSERT_TRUE(pool.Reserve(3, 1, 3));
    const uint64_t reserved = alloc.AllocCount();
    EXPECT_EQ(reserved, 7u) << "the block and the six tables";
    EXPECT_EQ(pool.GetFrameBufferCount(), 0u);
    EXPECT_EQ(pool.GetPose(0), nullptr) << "nothing shows before it is acquired";
    BoneData* final = pool.TakePersistentBuffer();
    ASSERT_NE(final, nullptr);
    EXPECT_TRUE(AllBytesZero(final, 5));
    for (int frame = 0; frame < 3; ++frame) {
      pool.ResetFrame();
      for (int i = 0; i < 3; ++i) {
        const int index = pool.AcquirePose();
        ASSERT_EQ(index, i);
        if (frame == 0) {
          EXPECT_TRUE(AllBytesZero(pool.GetPose(index), 5));
        }
        Poison(pool.GetPose(index), 5);
        TrajectoryDelta* d = nullptr;
        pool.AcquireTrajectoryDelta(index, &d);
        ASSERT_NE(d, nullptr);
        ExpectIdentity(*d);
        d->position.x = 1.0f;
        EXPECT_EQ(pool.FindTrajectoryDelta(index), d);
      }
      EXPECT_NE(pool.GetPose(2), final);
      EXPECT_EQ(pool.GetPose(3), nullptr);
    }
    EXPECT_EQ(alloc.AllocCount(), reserved) << "within the reserve";
    // Past it: one more buffer and two more records, each allocated, and
    // the tables of buffers, records and keys grown for them.
    EXPECT_EQ(pool.AcquirePose(), 3);
    TrajectoryDelta* d = nullptr;
    pool.AcquireTrajectoryDelta(3, &d);
    pool.AcquireTrajectoryDelta(-1, &d);
    EXPECT_EQ(alloc.AllocCount(), reserved + 6u);
    EXPECT_TRUE(AllBytesZero(pool.GetPose(3), 5));
  }
  EXPECT_EQ(alloc.LiveBlocks(), 0u);
}

// Past the reserve, a table that cannot grow fails the acquisition as a
// missing buffer or record would, without losing what was taken for it.
TEST(PosePoolReserve, TablesThatCannotGrowFailTheAcquisitionAndLeakNothing) {
  DOLPBase::CountingAlloc alloc;
  {
    PosePool pool;
    pool.SetAllocator(&alloc);
    pool.SetBoneCount(4);
    ASSERT_TRUE(pool.Reserve(1, 1, 1));
    pool.ResetFrame();
    ASSERT_EQ(pool.AcquirePose(), 0);
    TrajectoryDelta* d = nullptr;
    pool.AcquireTrajectoryDelta(0, &d);
    const uint64_t live = alloc.LiveBlocks();
    // The next buffer is allocated (1st), the buffer table's growth fails (2nd).
    alloc.FailAt(2);
    EXPECT_EQ(pool.AcquirePose(), -1);
    EXPECT_EQ(alloc.LiveBlocks(), live) << "the buffer went back";
    // The next record is allocated (1st), the record table's growth fails.
    alloc.FailAt(2);
    pool.AcquireTrajectoryDelta(1, &d);
    ASSERT_NE(d, nullptr);
    ExpectIdentity(*d);
    EXPECT_EQ(pool.FindTrajectoryDelta(1), nullptr) << "a scratch record no key finds";
    EXPECT_EQ(alloc.LiveBlocks(), live);
    alloc.FailAt(0);
    EXPECT_EQ(pool.AcquirePose(), 1);
    pool.AcquireTrajectoryDelta(1, &d);
    EXPECT_EQ(pool.FindTrajectoryDelta(1), d);
  }
  EXPECT_EQ(alloc.LiveBlocks(), 0u);
}

TEST(PosePoolReserve, FailedBlockLeavesThePoolGrowingAsBefore) {
  DOLPBase::CountingAlloc alloc;
  alloc.FailAt(1);
  PosePool pool;
  pool.SetAllocator(&alloc);
  pool.SetBoneCount(4);
  DOLPBase::TakeAllocFailure();
  EXPECT_FALSE(pool.Reserve(2, 1, 2));
  EXPECT_TRUE(DOLPBase::TakeAllocFailure()) << "the failure is noted";
  pool.ResetFrame();
  EXPECT_EQ(pool.AcquirePose(), 0);
  EXPECT_TRUE(AllBytesZero(pool.GetPose(0), 4));
}

}  // namespace
}  // namespace pelm
