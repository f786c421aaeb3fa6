// Shared pieces of the Python module: the objects that keep the library's
// managers and controllers alive for as long as Python holds them, and the
// registration functions of each part of the module.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "anim/anim_ctrl.h"
#include "anim/anim_ctrl_manager.h"
#include "host/hsm.h"

namespace animpy {

namespace py = pybind11;

// One loaded definition. Every definition has a library manager of its own,
// so a load that fails registers nothing anywhere and each definition keeps
// the client root path it was loaded with.
struct DefinitionBox {
  pelm::AnimCtrlManager manager;
  std::string key;
  std::string root;
};

// A controller and what it needs: its definition (kept alive by the shared
// pointer), the events of its last update, and a flag that is set while an
// update without the interpreter lock runs on it.
class ControllerBox : public pelm::IBroadcastListener {
 public:
  ControllerBox(std::shared_ptr<DefinitionBox> definition, pelm::AnimCtrl* ctrl);
  ~ControllerBox() override;
  ControllerBox(const ControllerBox&) = delete;
  ControllerBox& operator=(const ControllerBox&) = delete;

  // Copies every event the controller broadcasts (the records live only
  // while the broadcast runs).
  int OnBroadcast(int eventType, const pelm::GenericEvent* event) override;

  // One update; the events of the previous update are forgotten first.
  void Update(float dtMs, bool full);

  // Takes the update flag; false when another thread holds it.
  bool TryAcquire();
  void Release();
  bool Busy() const { return busy_.load(std::memory_order_acquire); }

  pelm::AnimCtrl* ctrl() const { return ctrl_; }
  const DefinitionBox& definition() const { return *definition_; }

  // The events of the last update, in the order they were broadcast.
  struct Captured {
    int type = 0;
    pelm::GenericEvent record;
    std::string text;  // a text event's characters (its pointer dies with the broadcast)
  };
  const std::vector<Captured>& events() const { return events_; }
  size_t eventCount() const { return eventCount_; }

 private:
  std::shared_ptr<DefinitionBox> definition_;  // outlives the controller
  pelm::AnimCtrl* ctrl_;
  std::vector<Captured> events_;  // grows once, reused every update
  size_t eventCount_ = 0;
  std::atomic<bool> busy_{false};
};

// The Python-side controller: a handle that close() empties. Arrays handed
// out by pose() hold the box too, so the buffer they show stays valid.
struct Controller {
  std::shared_ptr<ControllerBox> box;
  // The open, idle controller; raises ClosedError or Error otherwise.
  ControllerBox& Use() const;
};

// The module's exception types, created when the module is imported.
struct Errors {
  py::object error;         // animctrl.Error, base of the others
  py::object loadError;     // animctrl.LoadError
  py::object importError;   // animctrl.ImportFileError
  py::object closedError;   // animctrl.ClosedError
  py::object loadWarning;   // animctrl.LoadWarning
  py::object finding;       // animctrl.Finding (path, message)
  py::object rootMotion;    // animctrl.RootMotion (position, rotation)
  py::object importResult;  // animctrl.ImportResult
};
Errors& ModuleErrors();

// Raises `type` with `message`, setting each (name, value) pair as an
// attribute of the exception object.
[[noreturn]] void Raise(const py::object& type, const std::string& message,
                        const std::vector<std::pair<const char*, py::object>>& attributes = {});

// Runs `code` (Python defining classes) in a scope of its own, adds the
// public classes it defines to `m` and returns the scope.
py::dict DefineInModule(py::module_& m, const char* code);

// A Python str argument as a C string: raises ValueError when it holds a NUL.
std::string CString(const std::string& s, const char* what);

// The events: a captured record as an object of its kind's class, and the
// text a text event points to (valid only during its broadcast).
py::object MakeEvent(const ControllerBox::Captured& captured);
std::string CopyEventText(int eventType, const pelm::GenericEvent* event);

void BindEvents(py::module_& m);
void BindManager(py::module_& m);
void BindController(py::module_& m);
void BindImporter(py::module_& m);

}  // namespace animpy
