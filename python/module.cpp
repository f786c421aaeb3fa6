// The module `animctrl`: exception types, small record types and
// update_many; the manager, the controller and the importer are bound in
// their own files.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "anim/version.h"
#include "bindings.h"

namespace animpy {

Errors& ModuleErrors() {
  // Lives as long as the module (never destroyed: interpreter shutdown
  // releases the objects).
  static Errors* errors = new Errors();
  return *errors;
}

// Creates the exception, sets the extra attributes on the instance and throws it as a C++
// exception that pybind11 hands to Python. The caller must hold the interpreter lock.
void Raise(const py::object& type, const std::string& message,
           const std::vector<std::pair<const char*, py::object>>& attributes) {
  py::object exc = type(message);
  for (const auto& a : attributes) py::setattr(exc, a.first, a.second);
  // The Python error has to be set first, since error_already_set takes over the error that is
  // current when it is constructed.
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw py::error_already_set();
}

// Returns `s` unchanged unless it holds a NUL. A C string ends at its first NUL, so "a\0b" would
// otherwise be read as "a".
std::string CString(const std::string& s, const char* what) {
  if (s.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " must not contain a NUL character");
  }
  return s;
}

// Runs `code` in a fresh namespace and copies its public classes into the module. The whole
// namespace is returned, so the caller can pick objects out of it.
py::dict DefineInModule(py::module_& m, const char* code) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  // Classes take their __module__ from this name, so they appear as animctrl.Error and the like.
  scope["__name__"] = "animctrl";
  py::exec(code, scope);
  py::object type = py::module_::import("builtins").attr("type");
  for (auto item : scope) {
    const std::string name = py::str(item.first);
    // The type test keeps out the imported `collections` module, and the underscore test keeps out
    // entries such as __name__.
    if (!name.empty() && name[0] != '_' && py::isinstance(item.second, type)) {
      m.attr(name.c_str()) = item.second;
    }
  }
  return scope;
}

namespace {

// Defines the exception and record types in Python, where they are plain
// classes users can subclass, catch and compare.
void DefineTypes(py::module_& m) {
  py::dict scope = DefineInModule(m, R"(
import collections

class Error(Exception):
    """Base class of the errors animctrl raises itself."""

class LoadError(Error):
    """A definition could not be loaded. `findings` lists what the loaders
    reported (each a Finding with a JSON location and a message); `source` is
    the file path, or "<text>" for text."""
    findings = ()
    source = ""

class ImportFileError(Error):
    """A file could not be imported; `warnings` holds what the importer
    warned about before it stopped."""
    warnings = ()

class ClosedError(Error):
    """The controller was closed."""

class LoadWarning(UserWarning):
    """A definition loaded with strict=False had findings."""

Finding = collections.namedtuple("Finding", "path message")
Finding.__doc__ = "Something a loader skipped or defaulted: its JSON location and what happened."
RootMotion = collections.namedtuple("RootMotion", "position rotation")
RootMotion.__doc__ = "Root motion of the last update: position (x, y, z), rotation (x, y, z, w)."
ImportResult = collections.namedtuple("ImportResult", "definition bones clips warnings")
ImportResult.__doc__ = ("What import_file wrote: the definition's path, the number of bones, "
                        "the clip files (relative to the definition) and the importer's warnings.")
)");
  // The C++ code raises and builds these types through ModuleErrors, so they must be filled in
  // before bound functions can run.
  Errors& e = ModuleErrors();
  e.error = scope["Error"];
  e.loadError = scope["LoadError"];
  e.importError = scope["ImportFileError"];
  e.closedError = scope["ClosedError"];
  e.loadWarning = scope["LoadWarning"];
  e.finding = scope["Finding"];
  e.rootMotion = scope["RootMotion"];
  e.importResult = scope["ImportResult"];
}

// Updates every controller of `controllers` in order, without the
// interpreter lock. A controller listed twice is updated twice.
void UpdateMany(const py::sequence& controllers, double dtMs, bool full) {
  if (!std::isfinite(dtMs)) throw py::value_error("dt_ms must be a finite number of milliseconds");
  // Shared pointers keep the controllers alive while the interpreter lock is released, even if
  // another thread drops its own reference meanwhile.
  std::vector<std::shared_ptr<ControllerBox>> boxes;
  boxes.reserve(controllers.size());
  for (size_t i = 0; i < controllers.size(); ++i) {
    py::object item = controllers[i];
    // Items are checked before a flag is taken, so a wrong or closed item raises with nothing to
    // undo.
    if (!py::isinstance<Controller>(item)) {
      throw py::type_error("update_many: item " + std::to_string(i) + " is a " +
                           std::string(py::str(py::type::of(item).attr("__name__"))) +
                           ", not an animctrl.Controller");
    }
    const Controller& c = item.cast<const Controller&>();
    if (!c.box)
      Raise(ModuleErrors().closedError,
            "update_many: controller " + std::to_string(i) + " is closed");
    boxes.push_back(c.box);
  }
  // Take every controller's flag once (a controller may be listed twice);
  // give back what was taken when one is already being updated elsewhere.
  std::vector<ControllerBox*> taken;
  // For the list [a, b, a] the flags of a and b are taken once each, and the loop below then
  // updates a, b and a again.
  for (size_t i = 0; i < boxes.size(); ++i) {
    ControllerBox* b = boxes[i].get();
    if (std::find(taken.begin(), taken.end(), b) != taken.end()) continue;
    if (!b->TryAcquire()) {
      // Without this, the controllers taken so far would stay marked as being updated after the
      // exception.
      for (ControllerBox* t : taken) t->Release();
      Raise(ModuleErrors().error,
            "update_many: controller " + std::to_string(i) + " is being updated on another thread");
    }
    taken.push_back(b);
  }
  {
    py::gil_scoped_release unlocked;
    // Walks `boxes` rather than `taken`, which keeps the order of the list and its repeats. No
    // Python object is used here, as the lock is not held.
    for (const auto& b : boxes) b->Update(static_cast<float>(dtMs), full);
  }
  // Runs with the lock held again, once per flag taken.
  for (ControllerBox* t : taken) t->Release();
}

}  // namespace

}  // namespace animpy

PYBIND11_MODULE(animctrl, m) {
  namespace py = pybind11;
  m.doc() =
      "Drives animation controllers: load definitions, create controllers, set their "
      "parameters, update them and read their poses as numpy arrays without copies.";
  m.attr("__version__") = AnimCtrlVersion();
  // Comes first because the functions bound below raise these exception types and return these
  // records.
  animpy::DefineTypes(m);
  animpy::BindEvents(m);
  animpy::BindManager(m);
  animpy::BindController(m);
  animpy::BindImporter(m);
  m.def("update_many", &animpy::UpdateMany, py::arg("controllers"), py::arg("dt_ms"),
        py::arg("full") = true,
        "Updates each controller of the list in order, as controller.update(dt_ms, full) "
        "would, with the interpreter lock released: threads may update separate lists at "
        "once. A controller listed twice is updated twice.");
}
