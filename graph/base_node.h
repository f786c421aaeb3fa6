// Node base classes: what every blend-tree node definition reads from its
// JSON object, how nodes name their inputs, and the per-controller node
// state interface through which the graph evaluates the tree.
#pragma once

#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "graph/frame_context.h"
#include "host/hsm.h"
#include "host/json.h"
#include "pose/bone_data.h"
#include "pose/host_allocator.h"

namespace pelm {

class BRIXBaseNodeState;
class BlendTreeState;
class BlendTreeGraphState;
class PosePool;

// Definition of one node, built once from the document and shared read-only by
// every controller of the controller definition.
class ANIMCTRL_EXPORT BRIXBaseNodeDef {
 public:
  BRIXBaseNodeDef() = default;
  BRIXBaseNodeDef(const BRIXBaseNodeDef&) = delete;
  BRIXBaseNodeDef& operator=(const BRIXBaseNodeDef&) = delete;

  // Destroys the definition and returns its memory to `alloc`. Returns 1.
  virtual int Release();
  // Reads the common attributes. > 0 on success.
  virtual int Init(const Value& json, IHSMAlloc* alloc);
  // A new, uninitialised state from `alloc`, or null.
  virtual BRIXBaseNodeState* CreateState() = 0;
  // Destroys `state` and returns its memory to `alloc`. Returns 1.
  virtual int DestroyState(BRIXBaseNodeState* state);
  // Non-zero when the wired node is well-formed.
  virtual int Validate();

  // What one update of a state of this node can take from the pose pool,
  // from which the controller sizes its stores when it is made (see
  // graph/frame_bound.h): pose buffers on a full update and on an update
  // without poses. A node type that takes a buffer on some path returns 1
  // for that kind of update; no type takes more than one per update.
  virtual uint32_t PosesPerUpdate(bool /*fullUpdate*/) const { return 0; }
  // False for a type whose state runs (and takes its buffers and pushes its
  // ID) on every call in a frame rather than once per frame.
  virtual bool UpdatesOncePerFrame() const { return true; }
  // The most of its inputs and links one update of a state of this node
  // type plays (a blend of many plays a pair, a switch one input); bounds
  // the buffers below it.
  virtual uint32_t MostInputsPerUpdate() const { return UINT32_MAX; }

  // Sets input `slot` to node `nodeId`, growing `inputs` with zeros.
  void SetInput(size_t slot, uint32_t nodeId);

  std::vector<uint32_t> inputs;  // node ID feeding each input slot; 0: unassigned
  uint32_t id = 0;               // 0: no ID (never registered)
  std::vector<uint32_t> parentIDs;
  uint32_t parentIndex = 0;    // input slot this node takes in each parent
  IHSMAlloc* alloc = nullptr;  // not owned
  uint32_t ownerID = 0;        // node whose name this node's events carry
  std::string name;

 protected:
  // Definitions are destroyed through Release, never deleted directly.
  ~BRIXBaseNodeDef() = default;
};

// Implemented by node definitions that update other nodes of the graph by ID
// besides their inputs (the embedded state machine's states). The graph
// follows these links when it looks for cycles and cuts a link that would
// close one.
class ANIMCTRL_EXPORT INodeLinks {
 public:
  virtual void GetLinks(std::vector<uint32_t>* out) const = 0;
  virtual void CutLink(uint32_t nodeId) = 0;

 protected:
  ~INodeLinks() = default;
};

// Per-controller state of one node.
class ANIMCTRL_EXPORT BRIXBaseNodeState {
 public:
  BRIXBaseNodeState() = default;
  virtual ~BRIXBaseNodeState();
  BRIXBaseNodeState(const BRIXBaseNodeState&) = delete;
  BRIXBaseNodeState& operator=(const BRIXBaseNodeState&) = delete;

  // Evaluates the node for the current frame. With `isDelta` true `time` is
  // the elapsed time in milliseconds; otherwise it is an event position to
  // synchronise to.
  virtual void Update(float time, bool isDelta);
  // Binds the state to its definition and its graph state, and through the
  // graph state to the root and the frame context. Without a graph state
  // (owner null or not one) `root` and `context` keep what they were set to,
  // so a node can be bound to a hand-built tree and context.
  virtual void Init(BRIXBaseNodeDef* def, SMState* owner);
  // Position in the node's event timeline (interval index + fraction).
  virtual float GetCurrentEvent();
  virtual void Enter();
  virtual void Exit();
  // Pool buffers one update of this state takes (see
  // BRIXBaseNodeDef::PosesPerUpdate); a state that knows more than its
  // definition (whether its clip loaded) may say less.
  virtual uint32_t PosesPerUpdate(bool fullUpdate) const {
    return def != nullptr ? def->PosesPerUpdate(fullUpdate) : 0;
  }
  virtual bool IsFinished();
  // Normalised playback position, 0 at the start and 1 at the end.
  virtual float GetFraction();
  // The input whose event timeline this node reports (GetCurrentEvent), or
  // null when it has none. Base: the only input of a one-input node.
  virtual BRIXBaseNodeState* EventInput();
  // Whether a transition waiting for a sync marker may fire: asked of the
  // clip this node's event position follows (through EventInput), about that
  // clip's update in frame `frame`. True when the clip crossed a sync marker
  // in that update (one whose ID is in `ids` when `ids` is not empty), holds
  // at its end, has no such marker at all, or when there is no clip to wait
  // for; false while the wait goes on.
  virtual bool MarkerGateOpen(const std::vector<uint32_t>& ids, uint32_t frame);

  // Sets this node's root motion to a copy of `sourcePoseIndex`'s. The own
  // record is acquired first, so a source equal to poseIndex ends as identity.
  void CopyTrajectoryDelta(int sourcePoseIndex);

  // Helpers for node implementations.
  // The state feeding input `slot`, or null when unassigned or unregistered.
  // Inline once the inputs are resolved (ResolveInputs), as they are for
  // every update.
  BRIXBaseNodeState* GetInput(size_t slot) const {
    if (inputsResolved_) return slot < resolvedInputs_.size() ? resolvedInputs_[slot] : nullptr;
    return FindInput(slot);
  }
  // The registered state of node `nodeId`, or null (never adds an entry).
  BRIXBaseNodeState* FindNode(uint32_t nodeId) const;
  // The frame's data, read through the context (null, false or 0 without one).
  FrameContext* Context() const { return context; }
  PosePool* Pool() const { return context != nullptr ? context->pool : nullptr; }
  uint32_t CurrentFrame() const { return context != nullptr ? context->frame : 0u; }
  bool IsFullUpdate() const { return context != nullptr && context->fullUpdate; }
  // Bone count of the skeleton; 0 without a context.
  int BoneCount() const { return context != nullptr ? context->boneCount : 0; }

  // ---- The frame protocol. A node that runs at most once per frame begins
  // its Update with `if (!BeginFrame()) return;`.
  // False when the node already ran in the current frame. Otherwise stamps
  // the current frame as the node's last update (so a second call in the
  // frame, or one reached again through the graph, returns at once) and
  // records whether this update is a restart.
  bool BeginFrame() {
    const uint32_t frame = CurrentFrame();
    if (lastUpdateFrame == frame) return false;
    restart_ = frame != lastUpdateFrame + 1u;
    lastUpdateFrame = frame;
    return true;
  }
  // During an update begun by BeginFrame: the node did not run in the frame
  // before, so clip and sequencing nodes start over.
  bool IsRestart() const { return restart_; }
  // Makes the node's next update a restart: its last update is dated to the
  // frame before `frame`, the frame now current (the next update runs in a
  // later one). The graph state marks its nodes so when the machine
  // re-enters it from itself.
  void MarkForRestart(uint32_t frame) { lastUpdateFrame = frame - 1u; }

  // Appends this node's ID to the root's active-node list.
  void PushActive();
  // The common start of a one-input node that runs once per frame: returns
  // null when the node already ran this frame (BeginFrame); otherwise pushes
  // the node and, without an input, sets poseIndex -1 and returns null; with
  // one, updates it with (time, isDelta) and returns it.
  BRIXBaseNodeState* UpdateSingleInput(float time, bool isDelta);
  // Plays `in` with (time, isDelta) and hands its pose on as this node's;
  // without an input (null) the node has no pose (-1).
  void PlayInput(BRIXBaseNodeState* in, float time, bool isDelta);
  // Pose buffer of `index` in the context's pool, or null.
  BoneData* PoseAt(int index) const;

  BlendTreeState* root = nullptr;
  BRIXBaseNodeDef* def = nullptr;
  uint32_t lastUpdateFrame = 0xFFFFFFFFu;
  BlendTreeGraphState* graph = nullptr;
  int32_t poseIndex = -1;
  // The frame's data (pool, frame number, parameters, ...); not owned.
  FrameContext* context = nullptr;

  // Key of the root motion this node hands up when it differs from its pose
  // index (a tree or output node carries its input's key on updates without
  // poses); kSameAsPose otherwise.
  static constexpr int32_t kSameAsPose = INT32_MIN;
  int32_t motionKey = kSameAsPose;
  int32_t MotionKey() const { return motionKey == kSameAsPose ? poseIndex : motionKey; }

  // `def` as a T when it is one, else null. The checked cast is made once per
  // definition pointer, so update paths can ask every frame at no cost.
  template <class T>
  T* DefAs() const {
    if (def != castFor_) {
      castFor_ = def;
      castOk_ = dynamic_cast<const T*>(def) != nullptr;
    }
    return castOk_ ? static_cast<T*>(def) : nullptr;
  }

  // Resolves every input slot to its state once the graph's states exist, so
  // evaluation looks inputs up by slot instead of by ID. Called by the graph
  // state after it has registered all node states.
  void ResolveInputs();

 private:
  // GetInput before the inputs are resolved: input `slot` looked up by ID.
  BRIXBaseNodeState* FindInput(size_t slot) const;

  bool restart_ = false;  // the update under way is a restart (BeginFrame)
  mutable const BRIXBaseNodeDef* castFor_ = nullptr;
  mutable bool castOk_ = false;
  // From the allocator the node states come from (the controller's arena
  // while it makes them), not the global heap.
  HostVector<BRIXBaseNodeState*> resolvedInputs_;
  bool inputsResolved_ = false;
};

// Allocates and constructs a T from `alloc`; null when allocation fails.
template <class T>
T* NewFromAlloc(IHSMAlloc* alloc) {
  return DOLPBase::NewNoted<T>(alloc);
}

// Destroys `self` and frees it through its `alloc`; the Release of every
// concrete definition.
template <class T>
int ReleaseNodeDef(T* self) {
  DOLPBase::DestroyAndFree(self->alloc, self);
  return 1;
}

// The factory of every node type: allocate, construct, Init; on failure
// destroy and return null.
template <class T>
BRIXBaseNodeDef* MakeNodeDef(const Value& json, IHSMAlloc* alloc) {
  T* d = NewFromAlloc<T>(alloc);
  if (d == nullptr) return nullptr;
  if (d->Init(json, alloc) < 1) {
    d->alloc = alloc;
    d->Release();
    return nullptr;
  }
  return d;
}

// A node-definition factory: the node's JSON object and the allocator.
using NodeFactory = BRIXBaseNodeDef* (*)(const Value& json, IHSMAlloc* alloc);

}  // namespace pelm
