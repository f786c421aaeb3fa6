// animctrl.Controller: parameters, messages, level of detail, updates, the
// pose as numpy views of the controller's own buffer, root motion, model-space
// transforms and the events of the last update.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstring>

#include "bindings.h"
#include "pose/bone_data.h"

namespace animpy {

// Puts one library controller behind a Python class: arguments are checked and converted on the
// way in, and results come back as Python objects or as numpy arrays over the pose buffer. A
// ControllerBox stays subscribed to its controller for its whole life; Update() empties the event
// log, and the broadcasts that follow refill it through OnBroadcast(). Bound methods that need the
// controller reach it through Controller::Use(), which refuses a closed or busy one. Arrays made
// by View() share ownership of the box, so after close() the controller lives on until the last of
// them is gone.
ControllerBox::ControllerBox(std::shared_ptr<DefinitionBox> definition, pelm::AnimCtrl* ctrl)
    : definition_(std::move(definition)), ctrl_(ctrl) {
  ctrl_->Subscribe(this, -1);
}

// Unsubscribes first, so the controller holds no pointer to this box while it is torn down. The
// body runs before the members are destroyed, so definition_ still keeps the definition alive when
// the controller goes.
ControllerBox::~ControllerBox() {
  ctrl_->Unsubscribe(this);
  pelm::HSMManager::DestroyMachine(ctrl_);
}

int ControllerBox::OnBroadcast(int eventType, const pelm::GenericEvent* event) {
  if (event == nullptr) return 1;
  // Slots are reused between updates, so the vector grows only when this update has broadcast more
  // events than it has slots. After an update with 5 events, one with 2 overwrites slots 0 and 1;
  // slots 2 to 4 keep old data, and eventCount_ = 2 is what marks them as stale.
  if (eventCount_ == events_.size()) events_.emplace_back();
  Captured& c = events_[eventCount_++];
  c.type = eventType;
  // A bytewise copy: pointers inside the record are copied but not what they point to. That is why
  // the text is fetched separately on the next line, while the broadcast is still running.
  std::memcpy(&c.record, event, sizeof(pelm::GenericEvent));
  c.text = CopyEventText(eventType, event);
  return 1;
}

void ControllerBox::Update(float dtMs, bool full) {
  // Must come before the controller's update, because the broadcasts made during it append from
  // eventCount_. Only the count is reset; the slots stay allocated.
  eventCount_ = 0;
  ctrl_->Update(dtMs, full);
}

// The exchange succeeds only when the flag was false, so of several threads calling at once a
// single one gets true. It does not wait: a caller that gets false must not update the box, nor
// call Release().
bool ControllerBox::TryAcquire() {
  bool expected = false;
  return busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// Only the holder of the flag may call this, since nothing here checks who took it. The release
// store pairs with the acquire load in Busy(): a thread that sees false also sees what the update
// wrote.
void ControllerBox::Release() { busy_.store(false, std::memory_order_release); }

ControllerBox& Controller::Use() const {
  // The null test comes first because Busy() is called through the box. The reference returned
  // below is borrowed: it lasts as long as some shared pointer holds the box, so callers use it
  // within one call and don't store it.
  if (!box) Raise(ModuleErrors().closedError, "the controller is closed");
  if (box->Busy()) {
    Raise(ModuleErrors().error, "the controller is being updated by update_many on another thread");
  }
  return *box;
}

namespace {

std::string TypeName(const py::handle& v) {
  return py::str(py::type::of(v).attr("__name__")).cast<std::string>();
}

// Accepts whatever can turn itself into a float, numpy scalars included, and bool, which is a
// subclass of int. A str is ruled out first, even a subclass that defines __float__.
bool IsNumber(const py::handle& v) {
  return !py::isinstance<py::str>(v) &&
         (py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v) ||
          py::hasattr(v, "__float__"));
}

// A number as the library's float; NaN, infinities and values beyond the
// float range are refused (they would spread through every blend).
float FloatArg(const py::handle& v, const std::string& what) {
  if (!IsNumber(v)) throw py::type_error(what + " must be a number, not " + TypeName(v));
  // Narrowed before the test on purpose: 1e39 is finite as a double but becomes infinity as a
  // float, and a check on the double would let it through.
  const float f = static_cast<float>(v.cast<double>());
  if (!std::isfinite(f)) {
    throw py::value_error(what + " must be finite and within the float range, got " +
                          py::repr(v).cast<std::string>());
  }
  return f;
}

// Index of parameter `name`; KeyError naming the parameters there are.
unsigned ParamIndex(pelm::AnimCtrl* ctrl, const std::string& name) {
  // CString() refuses a name with a NUL inside, which would otherwise be cut short and could match
  // a different parameter. The temporary string lives until the end of this statement, long enough
  // for the lookup.
  const int index = ctrl->FindParameter(CString(name, "a parameter name").c_str());
  if (index >= 0) return static_cast<unsigned>(index);
  std::string known;
  // Collects the names for the error text, quoted and separated by commas. With parameters speed
  // and turn the message ends in "(the definition has 'speed', 'turn')"; with no parameters it
  // ends in "(the definition has none)".
  for (size_t i = 0; i < ctrl->GetParameterCount(); ++i) {
    const char* n = ctrl->GetParameterName(static_cast<unsigned>(i));
    known += (known.empty() ? "" : ", ") + std::string("'") + (n != nullptr ? n : "") + "'";
  }
  throw py::key_error("no parameter named '" + name + "' (the definition has " +
                      (known.empty() ? std::string("none") : known) + ")");
}

// The number of floats in a value. Whatever is not Vec3 or Vec4 counts as 1, so callers deal with
// Int and Float before asking.
int Width(pelm::ParamType t) {
  return t == pelm::ParamType::Vec3 ? 3 : t == pelm::ParamType::Vec4 ? 4 : 1;
}

// The type decides which member is read: p.i for an int, the leading elements of p.f for the rest.
// Vectors become tuples, which are copies; changing a vector parameter means setting it anew.
py::object ParamValue(const pelm::ParameterInst& p) {
  switch (p.type) {
    case pelm::ParamType::Int:
      return py::int_(p.i);
    case pelm::ParamType::Float:
      return py::float_(p.f[0]);
    default: {
      py::tuple t(Width(p.type));
      for (int k = 0; k < Width(p.type); ++k) t[k] = py::float_(p.f[k]);
      return std::move(t);
    }
  }
}

void SetParam(const Controller& self, const std::string& name, const py::object& value) {
  // Comes first so that a closed or busy controller is reported before the name or the value is
  // looked at.
  pelm::AnimCtrl* ctrl = self.Use().ctrl();
  const unsigned index = ParamIndex(ctrl, name);
  // The parameter's declared type, not the type of the Python value, picks the conversion: 3 given
  // to a float parameter is stored as 3.0, while 3.0 given to an int parameter is refused.
  const pelm::ParameterInst* p = ctrl->GetParameterInst(index);
  const std::string what = "parameter '" + name + "'";
  switch (p->type) {
    case pelm::ParamType::Int: {
      // bool is an int in Python; a float would lose its fraction silently.
      if (!py::isinstance<py::int_>(value) && !py::hasattr(value, "__index__")) {
        throw py::type_error(what + " is an int parameter; got " + TypeName(value));
      }
      // Read as 64 bits so that the range can be tested before narrowing: 2147483648 is one above
      // INT32_MAX and raises ValueError instead of wrapping to a negative number.
      const long long v = value.cast<long long>();
      if (v < INT32_MIN || v > INT32_MAX) throw py::value_error(what + " does not fit 32 bits");
      ctrl->SetParameter(index, static_cast<int>(v));
      return;
    }
    case pelm::ParamType::Float:
      ctrl->SetParameter(index, FloatArg(value, what));
      return;
    default: {
      const int n = Width(p->type);
      // A str is a sequence too, so it needs its own test: "123" has length 3 and would otherwise
      // pass as a Vec3. The length is asked for last, once the value is known to be a sequence.
      if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) ||
          py::len(value) != static_cast<size_t>(n)) {
        throw py::type_error(what + " takes a sequence of " + std::to_string(n) + " numbers; got " +
                             TypeName(value));
      }
      py::sequence s = value;
      float f[4] = {0, 0, 0, 0};
      // All components are converted before the parameter is touched, so a bad last element leaves
      // the old value whole. The index goes into the error text, as in "parameter 'aim'[2] must be
      // a number".
      for (int k = 0; k < n; ++k) f[k] = FloatArg(s[k], what + "[" + std::to_string(k) + "]");
      if (n == 3) {
        ctrl->SetParameter(index, f[0], f[1], f[2]);
      } else {
        ctrl->SetParameter(index, f[0], f[1], f[2], f[3]);
      }
      return;
    }
  }
}

// The structured type of one bone record of the pose buffer.
py::dtype BoneDtype() {
  // Built on the first call and kept through a plain pointer that is never deleted, so no
  // destructor drops a Python reference after the interpreter has shut down.
  static py::object* dtype = nullptr;
  if (dtype == nullptr) {
    py::dict layout;
    layout["names"] = py::make_tuple("position", "rotation", "scale", "valid");
    // The formats are written out by hand, while the offsets and the item size follow the struct,
    // padding included. If a field of BoneData changes its type or length, this list must change
    // with it, and so must the property that exposes the field.
    layout["formats"] =
        py::make_tuple(py::make_tuple("<f4", 3), py::make_tuple("<f4", 4), "<f4", "?");
    layout["offsets"] =
        py::make_tuple(offsetof(pelm::BoneData, position), offsetof(pelm::BoneData, rotation),
                       offsetof(pelm::BoneData, scale), offsetof(pelm::BoneData, valid));
    layout["itemsize"] = sizeof(pelm::BoneData);
    dtype = new py::object(py::module_::import("numpy").attr("dtype")(layout));
  }
  // Borrowing adds a reference for the caller and leaves the cached one in place.
  return py::reinterpret_borrow<py::dtype>(*dtype);
}

// A read-only array over the controller's final-pose buffer; the array
// holds the controller box, so the memory outlives a close().
py::array View(const Controller& self, const py::dtype& dtype, std::vector<py::ssize_t> shape,
               std::vector<py::ssize_t> strides, size_t offset) {
  // The shape and the strides come from the caller; strides are in bytes, and offset is the byte
  // position of the wanted field within a record.
  ControllerBox& box = self.Use();
  const pelm::BoneData* buffer = box.ctrl()->GetFinalPoseBuffer();
  static const pelm::BoneData kNone{};
  if (buffer == nullptr) {
    // No buffer (no bones): an empty array over a harmless address.
    shape[0] = 0;
    buffer = &kNone;
  }
  // The array's share in the box: a heap-allocated shared_ptr owned by a capsule, which becomes
  // the array's base. numpy keeps the base for as long as the array or a slice of it exists; then
  // the capsule deletes the pointer, and the box goes with it if that was the last one.
  auto* keep = new std::shared_ptr<ControllerBox>(self.box);
  py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<ControllerBox>*>(p); });
  // Passing a base makes pybind11 wrap the memory in place; without one it would copy the buffer,
  // and later updates would not show.
  py::array a(dtype, shape, strides, reinterpret_cast<const char*>(buffer) + offset, base);
  // pybind11 marks an array with such a base as writable, so the flag is cleared by hand. Without
  // this, Python code could write straight into the controller's pose.
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

// The length of the first axis for the views. It gives 0 when there is no buffer, whatever the
// bone count says, in step with the empty array that View() makes then.
py::ssize_t Bones(const Controller& self) {
  const pelm::AnimCtrl* ctrl = self.Use().ctrl();
  return ctrl->GetFinalPoseBuffer() != nullptr ? ctrl->GetBoneCount() : 0;
}

// Views one float field across the records. Columns of 0 asks for a one-dimensional array, as for
// scale. Otherwise element [b, k] lies at b * sizeof(BoneData) + offset + 4 * k bytes, so
// rotations[2, 3], the w of bone 2, is 12 bytes into that record's rotation.
py::array FloatColumns(const Controller& self, size_t offset, py::ssize_t columns) {
  const py::ssize_t b = Bones(self);
  if (columns == 0) {
    return View(self, py::dtype::of<float>(), {b}, {sizeof(pelm::BoneData)}, offset);
  }
  return View(self, py::dtype::of<float>(), {b, columns}, {sizeof(pelm::BoneData), sizeof(float)},
              offset);
}

// Unlike the views, this fills an array of its own, so the result does not change with later
// updates and needs no hold on the box.
py::array ModelPose(const Controller& self) {
  pelm::AnimCtrl* ctrl = self.Use().ctrl();
  const pelm::BoneData* pose = ctrl->GetFinalPoseBuffer();
  const py::ssize_t bones = pose != nullptr ? ctrl->GetBoneCount() : 0;
  py::dict layout;
  layout["names"] = py::make_tuple("position", "rotation");
  layout["formats"] = py::make_tuple(py::make_tuple("<f4", 3), py::make_tuple("<f4", 4));
  py::dtype dtype = py::module_::import("numpy").attr("dtype")(layout);
  py::array out(dtype, std::vector<py::ssize_t>{bones}, std::vector<py::ssize_t>{});
  auto* rec = static_cast<float*>(out.mutable_data());
  for (py::ssize_t b = 0; b < bones; ++b) {
    pelm::KVec3 p;
    pelm::KQuaternion q;
    pelm::GetJointModelTransform(static_cast<int>(b), pose, ctrl, &p, &q);
    // The dtype has no offsets and no alignment, so numpy packs each record into 3 + 4 = 7 floats,
    // or 28 bytes. Bone 2 therefore starts at float 14. Adding a field to the layout means
    // changing this factor.
    float* r = rec + b * 7;
    r[0] = p.x, r[1] = p.y, r[2] = p.z;
    r[3] = q.x, r[4] = q.y, r[5] = q.z, r[6] = q.w;
  }
  return out;
}

py::tuple Vec3(const pelm::KVec3& v) { return py::make_tuple(v.x, v.y, v.z); }
py::tuple Quat(const pelm::KQuaternion& q) { return py::make_tuple(q.x, q.y, q.z, q.w); }

// Converts a sequence of exactly N numbers, with the same refusals as the vector case of
// SetParam(). It throws on the first bad element, so a caller never gets a partly filled array.
template <size_t N>
std::array<float, N> Floats(const py::object& value, const char* what) {
  std::array<float, N> out{};
  if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) ||
      py::len(value) != N) {
    throw py::type_error(std::string(what) + " must be a sequence of " + std::to_string(N) +
                         " numbers; got " + TypeName(value));
  }
  py::sequence s = value;
  for (size_t k = 0; k < N; ++k) {
    out[k] = FloatArg(s[k], std::string(what) + "[" + std::to_string(k) + "]");
  }
  return out;
}

}  // namespace

// The members that must work on a closed controller (closed, close, the with block and repr) read
// or reset the handle directly. The others go through Use(), and a new member that touches the
// controller has to do the same to keep clear of update_many.
void BindController(py::module_& m) {
  py::class_<Controller>(m, "Controller",
                         "An animation controller, made by Manager.create(). Use it from one "
                         "thread at a time; close() (or a with block) frees it.")
      .def("set", &SetParam, py::arg("name"), py::arg("value"),
           "Sets parameter `name`: an int for int parameters, a number for float ones, a "
           "sequence of 3 or 4 numbers for vector ones.")
      .def(
          "get",
          [](const Controller& self, const std::string& name) {
            pelm::AnimCtrl* ctrl = self.Use().ctrl();
            // ParamIndex() throws for an unknown name, so the index passed on here belongs to an
            // existing parameter.
            return ParamValue(*ctrl->GetParameterInst(ParamIndex(ctrl, name)));
          },
          py::arg("name"), "The value of parameter `name`.")
      .def_property_readonly(
          "parameters",
          [](const Controller& self) {
            pelm::AnimCtrl* ctrl = self.Use().ctrl();
            py::dict out;
            for (size_t i = 0; i < ctrl->GetParameterCount(); ++i) {
              const char* n = ctrl->GetParameterName(static_cast<unsigned>(i));
              // A parameter without a name goes under the empty string; where names coincide, the
              // one with the higher index wins.
              out[py::str(n != nullptr ? n : "")] =
                  ParamValue(*ctrl->GetParameterInst(static_cast<unsigned>(i)));
            }
            return out;
          },
          "Every parameter's value by name.")
      .def(
          "post",
          [](const Controller& self, const std::string& message) {
            self.Use().ctrl()->PostMessage(CString(message, "a message").c_str());
          },
          py::arg("message"), "Posts a message; it holds until the end of the next update.")
      .def_property(
          "lod", [](const Controller& self) { return self.Use().ctrl()->GetLOD(); },
          [](const Controller& self, int level) {
            pelm::AnimCtrl* ctrl = self.Use().ctrl();
            // Without masks GetMaxLOD() is -1, so every level is refused, 0 included, and the
            // message says so instead of giving a range. With a maximum of 2, asking for 4 gives
            // "lod 4 is not between 0 and 2".
            if (level < 0 || level > ctrl->GetMaxLOD()) {
              throw py::value_error(
                  "lod " + std::to_string(level) +
                  (ctrl->GetMaxLOD() < 0
                       ? std::string(": the definition has no level of detail")
                       : " is not between 0 and " + std::to_string(ctrl->GetMaxLOD())));
            }
            ctrl->SetLOD(level);
          },
          "The level of detail, 0 to max_lod.")
      .def_property_readonly(
          "max_lod", [](const Controller& self) { return self.Use().ctrl()->GetMaxLOD(); },
          "The highest level of detail (-1 without masks).")
      .def(
          "update",
          [](const Controller& self, double dtMs, bool full) {
            if (!std::isfinite(dtMs)) {
              throw py::value_error("dt_ms must be a finite number of milliseconds");
            }
            // Runs with the interpreter lock held, so it doesn't take the busy flag itself; Use()
            // has already refused a controller whose flag another thread holds.
            self.Use().Update(static_cast<float>(dtMs), full);
          },
          py::arg("dt_ms"), py::arg("full") = true,
          "Advances the controller by dt_ms milliseconds. full=False advances clocks, states, "
          "events and root motion but computes no pose.")
      .def_property_readonly(
          "state",
          [](const Controller& self) -> py::object {
            pelm::SMState* s = self.Use().ctrl()->GetCurrentState();
            // None means there is no current state; a state that has no name gives an empty string
            // instead, so the two can be told apart.
            if (s == nullptr) return py::none();
            return py::str(s->GetName() != nullptr ? s->GetName() : "");
          },
          "The name of the current state, or None.")
      .def_property_readonly(
          "state_id",
          [](const Controller& self) -> py::object {
            pelm::SMState* s = self.Use().ctrl()->GetCurrentState();
            return s == nullptr ? py::object(py::none()) : py::int_(s->GetID());
          },
          "The ID of the current state, or None.")
      .def_property_readonly(
          "active_nodes",
          [](const Controller& self) {
            pelm::AnimCtrl* ctrl = self.Use().ctrl();
            // A negative count is raised to 0 before the cast, which would otherwise turn it into
            // a huge size. With no nodes the list call is skipped, as data() of an empty vector
            // may be null.
            std::vector<unsigned> ids(static_cast<size_t>(std::max(0, ctrl->GetActiveNodeCount())));
            if (!ids.empty()) ctrl->GetActiveNodeList(ids.data());
            return ids;
          },
          "IDs of the nodes the last update evaluated, in evaluation order.")
      .def(
          "events",
          [](const Controller& self) {
            const ControllerBox& box = self.Use();
            py::list out;
            // Bounded by eventCount(), not by the size of events(), whose tail can hold records of
            // earlier updates. The objects are built anew on each call.
            for (size_t i = 0; i < box.eventCount(); ++i) out.append(MakeEvent(box.events()[i]));
            return out;
          },
          "The events broadcast during the last update, in order, as typed Event objects.")
      .def(
          "root_motion",
          [](const Controller& self, double scale) {
            pelm::KVec3 p;
            pelm::KQuaternion q;
            self.Use().ctrl()->GetTrajectoryDelta(static_cast<float>(scale), &p, &q);
            return ModuleErrors().rootMotion(Vec3(p), Quat(q));
          },
          py::arg("scale") = 1.0,
          "Root motion of the last update: RootMotion(position, rotation), the position "
          "scaled by `scale`.")
      .def(
          "pose",
          [](const Controller& self) {
            return View(self, BoneDtype(), {Bones(self)}, {sizeof(pelm::BoneData)}, 0);
          },
          "The final pose as a read-only structured array over the controller's own buffer "
          "(no copy; later updates show through): fields position (3 float32), rotation "
          "(x, y, z, w), scale, valid; local space, one record per bone.")
      .def_property_readonly(
          "positions",
          [](const Controller& self) {
            return FloatColumns(self, offsetof(pelm::BoneData, position), 3);
          },
          "Read-only (bones, 3) float32 view of the final pose's positions.")
      .def_property_readonly(
          "rotations",
          [](const Controller& self) {
            return FloatColumns(self, offsetof(pelm::BoneData, rotation), 4);
          },
          "Read-only (bones, 4) float32 view of the final pose's rotations (x, y, z, w).")
      .def_property_readonly(
          "scales",
          [](const Controller& self) {
            return FloatColumns(self, offsetof(pelm::BoneData, scale), 0);
          },
          "Read-only (bones,) float32 view of the final pose's scales.")
      .def_property_readonly(
          "valid",
          [](const Controller& self) {
            return View(self, py::dtype("?"), {Bones(self)}, {sizeof(pelm::BoneData)},
                        offsetof(pelm::BoneData, valid));
          },
          "Read-only (bones,) bool view: whether the pose carries data for each bone.")
      .def("model_pose", &ModelPose,
           "Model-space transforms of the final pose (a new structured array with fields "
           "position and rotation).")
      .def_property_readonly(
          "bone_count", [](const Controller& self) { return self.Use().ctrl()->GetBoneCount(); })
      .def_property_readonly(
          "bone_names",
          [](const Controller& self) {
            pelm::AnimCtrl* ctrl = self.Use().ctrl();
            std::vector<std::string> out;
            for (int b = 0; b < ctrl->GetBoneCount(); ++b) {
              const char* n = ctrl->GetBoneName(b);
              // A nameless bone still gets an entry, so that list positions stay equal to bone
              // indices.
              out.emplace_back(n != nullptr ? n : "");
            }
            return out;
          },
          "Bone names by bone index.")
      .def_property_readonly(
          "parents",
          [](const Controller& self) {
            pelm::AnimCtrl* ctrl = self.Use().ctrl();
            std::vector<int> out;
            for (int b = 0; b < ctrl->GetBoneCount(); ++b)
              out.push_back(ctrl->GetParentBoneIndex(b));
            return out;
          },
          "Parent bone index by bone index (a root names itself or -1).")
      .def(
          "bone_index",
          [](const Controller& self, const std::string& name) {
            pelm::AnimCtrl* ctrl = self.Use().ctrl();
            for (int b = 0; b < ctrl->GetBoneCount(); ++b) {
              const char* n = ctrl->GetBoneName(b);
              // The first match wins. Nameless bones are skipped, so an empty name does not find
              // them even though bone_names lists them as empty strings.
              if (n != nullptr && name == n) return b;
            }
            throw py::key_error("no bone named '" + name + "'");
          },
          py::arg("name"), "The index of the bone named `name`.")
      .def(
          "set_world_transform",
          [](const Controller& self, const py::object& position, const py::object& rotation) {
            // Both arguments are converted before the controller is touched, so a bad rotation
            // doesn't leave a new position behind. The quaternion is passed on as given, in x, y,
            // z, w order; nothing here normalises it.
            const auto p = Floats<3>(position, "position");
            const auto q = Floats<4>(rotation, "rotation");
            self.Use().ctrl()->SetWorldTransform(pelm::KVec3{p[0], p[1], p[2]},
                                                 pelm::KQuaternion{q[0], q[1], q[2], q[3]});
          },
          py::arg("position"), py::arg("rotation") = py::make_tuple(0.0, 0.0, 0.0, 1.0),
          "Sets the world transform the joint-editing nodes read.")
      .def(
          "seed", [](const Controller& self, uint32_t seed) { self.Use().ctrl()->SetSeed(seed); },
          py::arg("seed"), "Reseeds the controller's random choices.")
      .def_property_readonly(
          "key", [](const Controller& self) { return self.Use().definition().key; },
          "The key of the controller's definition.")
      .def_property_readonly("closed", [](const Controller& self) { return !self.box; })
      .def(
          "close", [](Controller& self) { self.box.reset(); },
          "Frees the controller (arrays from pose() keep its buffer until they go). Further "
          "use raises ClosedError; closing twice is allowed.")
      .def("__enter__", [](Controller& self) -> Controller& { return self; })
      .def("__exit__", [](Controller& self, const py::args&) { self.box.reset(); })
      .def("__repr__", [](const Controller& self) {
        // Tests the handle itself instead of calling Use(), so printing a closed or busy
        // controller does not raise.
        if (!self.box) return std::string("<animctrl.Controller (closed)>");
        return "<animctrl.Controller of '" + self.box->definition().key + "'>";
      });
}

}  // namespace animpy
