// animctrl.import_file: the importer (glTF, BVH, FBX, Collada to a
// definition and clip files) without its command line.
#include <pybind11/stl.h>

#include <cmath>

#include "bindings.h"
#ifdef ANIMCTRL_PYTHON_HAS_IMPORTER
#include "import.h"
#endif

namespace animpy {
namespace {

// os.fsdecode accepts str, bytes and path-like objects and raises TypeError for anything else;
// CString then refuses an embedded NUL. `what` names the argument in that error.
std::string Path(const py::handle& value, const char* what) {
  py::object fs = py::module_::import("os").attr("fsdecode")(value);
  return CString(fs.cast<std::string>(), what);
}

// Returns `v` as a double within lo..hi, both ends allowed. Strings are refused by type first
// because a str subclass can still define __float__.
double Number(const py::object& v, const char* what, double lo, double hi) {
  if (py::isinstance<py::str>(v) || !py::hasattr(v, "__float__")) {
    throw py::type_error(std::string(what) + " must be a number");
  }
  const double d = v.cast<double>();
  // NaN compares false with both bounds, so the range tests alone would let it through.
  if (!std::isfinite(d) || d < lo || d > hi) {
    throw py::value_error(std::string(what) + " must be from " +
                          py::repr(py::float_(lo)).cast<std::string>() + " to " +
                          py::repr(py::float_(hi)).cast<std::string>() + ", got " +
                          py::repr(v).cast<std::string>());
  }
  return d;
}

// Converts and checks every argument while the interpreter lock is held, runs the import on plain
// C++ values without it, then builds the Python result under the lock again.
py::object ImportFile(const py::object& path, const py::object& outDir, const py::object& rate,
                      const py::object& scale, const py::object& addRoot, const py::object& start,
                      const py::object& end, const py::object& sidecar, int skin,
                      const py::object& more) {
#ifndef ANIMCTRL_PYTHON_HAS_IMPORTER
  (void)path, (void)outDir, (void)rate, (void)scale, (void)addRoot, (void)start, (void)end,
      (void)sidecar, (void)skin, (void)more;
  // Raise never returns, so this branch needs no return value.
  Raise(ModuleErrors().error,
        "this animctrl was built without the importer (it needs libtinygltf-dev, "
        "libassimp-dev and libeigen3-dev)");
#else
  // The main file comes first, and those of `more` follow in the order given.
  std::vector<std::string> files{Path(path, "path")};
  for (const py::handle f : more) files.push_back(Path(f, "a further file"));
  const std::string out = Path(outDir, "out_dir");
  animimport::Options options;
  options.rate = Number(rate, "rate", 1, 1000);
  // None leaves the default of Options in place, here and for add_root.
  if (!scale.is_none()) options.scale = Number(scale, "scale", 1e-9, 1e9);
  if (!addRoot.is_none()) options.addRoot = addRoot.cast<bool>() ? 1 : 0;
  // Separate flags are needed because 0 is a valid time: start=0 sets hasFrom with from at 0.
  options.hasFrom = !start.is_none();
  options.hasTo = !end.is_none();
  if (options.hasFrom) options.from = Number(start, "start", 0, 1e7);
  if (options.hasTo) options.to = Number(end, "end", 0, 1e7);
  // Equal times are refused too: start=2 with end=2 raises.
  if (options.hasFrom && options.hasTo && options.to <= options.from) {
    throw py::value_error("end must come after start");
  }
  if (skin < 0) throw py::value_error("skin must not be negative");
  options.skin = skin;
  options.quiet = true;
  // import_file replaces an earlier import in out_dir, as the command line
  // does with --force.
  options.force = true;
  const std::string side = sidecar.is_none() ? std::string() : Path(sidecar, "sidecar");

  animimport::Report report;
  animimport::BakedSkeleton skeleton;
  std::vector<animimport::BakedClip> clips;
  std::string error;
  bool ok;
  {
    // Other Python threads run during the import, so nothing in this block may touch a Python
    // object. The lock is taken back at the closing brace, also when an exception leaves the
    // block.
    py::gil_scoped_release unlocked;
    ok = animimport::ImportFiles(files, side, out, options, &report, &skeleton, &clips, &error);
  }
  py::list warnings;
  // Built before the result is tested, since a failed import carries its warnings on the exception
  // too.
  for (const std::string& w : report.warnings) warnings.append(py::str(w));
  if (!ok) Raise(ModuleErrors().importError, error, {{"warnings", warnings}});
  py::list written;
  // Clip names are relative to out_dir, whereas the definition path below includes it.
  for (const animimport::BakedClip& c : clips) written.append(py::str("clips/" + c.fileName));
  std::string definition = out;
  // Both "out" and "out/" give "out/skeleton.json"; an empty out_dir stays relative instead of
  // becoming "/skeleton.json".
  if (!definition.empty() && definition.back() != '/') definition += '/';
  definition += "skeleton.json";
  return ModuleErrors().importResult(py::str(definition), skeleton.names.size(), written, warnings);
#endif
}

}  // namespace

// import_file is registered in either build; has_importer tells callers beforehand whether it can
// work or will just raise Error.
void BindImporter(py::module_& m) {
#ifdef ANIMCTRL_PYTHON_HAS_IMPORTER
  m.attr("has_importer") = true;
#else
  m.attr("has_importer") = false;
#endif
  m.def("import_file", &ImportFile, py::arg("path"), py::arg("out_dir"), py::arg("rate") = 30,
        py::kw_only(), py::arg("scale") = py::none(), py::arg("add_root") = py::none(),
        py::arg("start") = py::none(), py::arg("end") = py::none(), py::arg("sidecar") = py::none(),
        py::arg("skin") = 0, py::arg("more") = py::tuple(),
        "Imports a glTF, GLB, BVH, FBX or Collada file as OUT_DIR/skeleton.json and one clip "
        "file per animation below OUT_DIR/clips/, sampled at `rate` Hz, and returns an "
        "ImportResult. scale: position factor instead of the file's unit; add_root: insert a "
        "fixed root bone (None: the importer's default); start/end: source seconds to keep; "
        "sidecar: a JSON file of sync markers and events; skin: the glTF skin; more: further "
        "files that add animations. Raises ImportFileError naming what is at fault.");
}

}  // namespace animpy
