// animctrl.Manager: loads definitions (from text or files) with the loaders'
// findings captured, and creates controllers of them.
#include <pybind11/stl.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bindings.h"
#include "host/base_lib.h"
#include "host/clip_mgr.h"

namespace animpy {
namespace {

// One report of a loader: the JSON location it concerns and what happened there.
struct Finding {
  std::string path;
  std::string message;
};

// Collects what the loaders report on this thread while it is alive.
class FindingCollector : public DOLPBase::IDiagnostics {
 public:
  // Installs itself and remembers the collector or sink that was active before, so collectors can
  // nest.
  explicit FindingCollector(std::vector<Finding>* out)
      : out_(out), previous_(DOLPBase::SetThreadDiagnostics(this)) {}
  // Puts the previous sink back. Collectors must therefore end in reverse order, on the thread
  // that made them.
  ~FindingCollector() override { DOLPBase::SetThreadDiagnostics(previous_); }
  FindingCollector(const FindingCollector&) = delete;
  FindingCollector& operator=(const FindingCollector&) = delete;
  void Report(const char* jsonPath, const char* message) override {
    // Null pointers cannot go into a std::string, so a missing location becomes "/" and a missing
    // message becomes empty.
    out_->push_back(
        Finding{jsonPath != nullptr ? jsonPath : "/", message != nullptr ? message : ""});
  }

 private:
  // Borrowed: the vector must outlive the collector.
  std::vector<Finding>* out_;
  DOLPBase::IDiagnostics* previous_;
};

// Reads a whole regular file of at most the library's file size cap.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  // Tested before opening, since opening something like a named pipe could block.
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "cannot read it: it is a directory"
                                 : "cannot read it: not a regular file";
    return false;
  }
  // The size is tested before anything is read into memory; the shift by 20 turns bytes into MiB
  // for the message.
  if (st.st_size > pelm::kMaxFileSize) {
    *error = "cannot read it: larger than " + std::to_string(pelm::kMaxFileSize >> 20) + " MiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  // A failed open shows here as the fail bit of `in`. An empty file passes, because inserting
  // nothing sets the fail bit of `buf` instead, and the text is then empty.
  if (!in || in.bad()) {
    *error = "cannot read it: read error";
    return false;
  }
  *text = buf.str();
  return true;
}

// Why the library refused `text` as JSON, with the line and column.
std::string JsonProblem(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  // This second parse only looks for a syntax error. If it finds none, the refusal had another
  // cause.
  if (!doc.HasParseError()) return "nested too deeply (or out of memory)";
  const size_t offset = doc.GetErrorOffset();
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": " + rapidjson::GetParseError_En(doc.GetParseError());
}

// Keeps the slash: "a/b.json" gives "a/" and "/b.json" gives "/", while a bare "b.json" gives an
// empty string.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// An empty string stays empty, since adding a slash would turn it into the file system root.
std::string WithTrailingSlash(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return dir;
  return dir + "/";
}

// A path argument: str or os.PathLike, as a file system string.
std::string PathArg(const py::handle& value, const char* what) {
  py::object fs = py::module_::import("os").attr("fsdecode")(value);
  return CString(fs.cast<std::string>(), what);
}

// A root directory as an absolute path with a trailing '/': relative roots
// are taken from the working directory now, and the library refuses ".."
// segments in the names it joins.
std::string RootArg(const py::handle& value) {
  py::object os = py::module_::import("os");
  const std::string dir = PathArg(value, "root");
  // abspath drops a trailing slash, so the slash is added after it. With /work as working
  // directory, "defs/" becomes "/work/defs" and then "/work/defs/".
  return WithTrailingSlash(os.attr("path").attr("abspath")(py::str(dir)).cast<std::string>());
}

// Keeps loaded definitions by key, each in a shared box with a library manager of its own. Create
// hands that box on to the controller together with the machine made from it.
class Manager {
 public:
  explicit Manager(const py::object& root) {
    if (!root.is_none()) root_ = RootArg(root);
  }

  // Settles the text, the key and the root, loads with findings captured, and stores the result
  // last. A load that raises leaves `defs_` and `counter_` as they were, so the same name can be
  // tried again.
  std::string Load(const py::object& source, const py::object& name, const py::object& root,
                   bool strict) {
    // Text or path: bytes and strings that start like JSON are text,
    // anything else names a file.
    std::string text, label = "<text>", dir;
    bool isText = false;
    if (py::isinstance<py::bytes>(source)) {
      text = source.cast<std::string>();
      isText = true;
    } else if (py::isinstance<py::str>(source)) {
      const std::string s = source.cast<std::string>();
      // Leading white space is skipped: "  [1]" is text, while "robot.json" and a blank string are
      // taken as paths. A file whose name begins with a brace has to be passed as a path object.
      const size_t first = s.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && (s[first] == '{' || s[first] == '[')) {
        text = s;
        isText = true;
      }
    } else if (!py::hasattr(source, "__fspath__")) {
      throw py::type_error(
          "load: expected JSON text (str or bytes) or a path (str or os.PathLike), got " +
          std::string(py::str(py::type::of(source).attr("__name__"))));
    }
    if (!isText) {
      label = PathArg(source, "path");
      std::string why;
      if (!ReadWholeFile(label, &text, &why)) {
        Raise(ModuleErrors().loadError, label + ": " + why,
              {{"source", py::str(label)}, {"findings", py::list()}});
      }
      dir = DirectoryOf(label);
    }

    std::string key;
    if (name.is_none()) {
      key = "AnimationDef" + std::to_string(counter_);
    } else {
      if (!py::isinstance<py::str>(name)) throw py::type_error("load: name must be a str or None");
      key = CString(name.cast<std::string>(), "name");
      if (key.empty()) throw py::value_error("load: name must not be empty");
    }
    // Tested before the text is parsed, so a taken name costs no load.
    if (defs_.count(key) != 0) {
      throw py::value_error("load: a definition named '" + key +
                            "' is already loaded (a manager keeps the first one)");
    }

    auto def = std::make_shared<DefinitionBox>();
    // The first root available wins: the argument, the manager's root, then the definition file's
    // directory. "robot.json" has no directory part, so "." stands for the working directory. Text
    // without a root gets an empty one.
    def->root = !root.is_none()  ? RootArg(root)
                : !root_.empty() ? root_
                : !isText        ? RootArg(py::str(dir.empty() ? "." : dir))
                                 : std::string();
    def->manager.SetClientRootPath(def->root);
    std::vector<Finding> findings;
    std::string registered;
    {
      // The inner scope ends the capture right after the load, before `findings` is read.
      FindingCollector collect(&findings);
      registered = def->manager.LoadAnimDefFromBuffer(text.data(), text.size(), key.c_str());
    }
    if (registered.empty() || def->manager.FindAnimDef(registered) == nullptr) {
      // The loaders' findings say what was refused; the message also says
      // where in the text.
      const std::string why =
          registered.empty() ? JsonProblem(text) : "the library could not build the definition";
      // Makes sure the exception has at least one finding, even when the loaders reported nothing.
      if (findings.empty()) findings.push_back(Finding{"/", why});
      Raise(ModuleErrors().loadError, label + ": " + why + Message("", findings),
            {{"source", py::str(label)}, {"findings", Findings(findings)}});
    }
    if (!findings.empty()) {
      // Raised before the definition is stored, so under strict loading a definition with findings
      // is dropped.
      if (strict) {
        Raise(ModuleErrors().loadError, Message(label, findings),
              {{"source", py::str(label)}, {"findings", Findings(findings)}});
      }
      // If the user's warning filters turn this into an exception, it leaves from here and the
      // definition is not stored.
      py::module_::import("warnings")
          .attr("warn")(Message(label, findings), ModuleErrors().loadWarning, 2);
    }
    // Advances after a successful load under a generated name, so a failed load does not use up a
    // number. The first such key is AnimationDef0.
    if (name.is_none()) ++counter_;
    def->key = registered;
    defs_[registered] = def;
    return registered;
  }

  // Makes a machine from the definition stored under `key`, wraps it in a box and starts it. An
  // unknown key raises KeyError.
  Controller Create(const std::string& key) {
    auto it = defs_.find(key);
    if (it == defs_.end()) throw py::key_error("no definition is loaded as '" + key + "'");
    pelm::HSM* machine = it->second->manager.CreateMachine(key);
    auto* ctrl = dynamic_cast<pelm::AnimCtrl*>(machine);
    // Null covers both no machine at all and a machine of another class; the latter is destroyed
    // here, as nothing else holds it yet.
    if (ctrl == nullptr) {
      if (machine != nullptr) pelm::HSMManager::DestroyMachine(machine);
      Raise(ModuleErrors().error, "definition '" + key + "' gives no controller");
    }
    Controller c;
    c.box = std::make_shared<ControllerBox>(it->second, ctrl);
    ctrl->Start();
    return c;
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    // The map is ordered by key, so the list comes out sorted.
    for (const auto& d : defs_) out.push_back(d.first);
    return out;
  }
  bool Contains(const std::string& key) const { return defs_.count(key) != 0; }
  size_t Size() const { return defs_.size(); }
  // An empty root means that none was given and reads as None in Python.
  py::object Root() const { return root_.empty() ? py::object(py::none()) : py::str(root_); }

 private:
  static py::list Findings(const std::vector<Finding>& findings) {
    py::list out;
    for (const Finding& f : findings) out.append(ModuleErrors().finding(f.path, f.message));
    return out;
  }

  // "LABEL: N findings" and one line per finding; without a label only
  // the lines.
  static std::string Message(const std::string& label, const std::vector<Finding>& findings) {
    // With label "a.json" and one finding at "/States" saying "missing", the result is "a.json: 1
    // finding", then an indented line "/States: missing".
    std::string m;
    if (!label.empty()) {
      m = label + ": " + std::to_string(findings.size()) +
          (findings.size() == 1 ? " finding" : " findings");
    }
    for (const Finding& f : findings) {
      m += "\n  " + f.path + ": " + f.message;
    }
    return m;
  }

  // Empty, or an absolute path ending in '/', as RootArg returns it.
  std::string root_;
  int counter_ = 0;
  // Shared, because controllers are given the same box.
  std::map<std::string, std::shared_ptr<DefinitionBox>> defs_;
};

}  // namespace

void BindManager(py::module_& m) {
  py::class_<Manager>(m, "Manager",
                      "Loads controller definitions and creates controllers of them. Clip and "
                      "mask files named in a definition are looked up below `root` (default: "
                      "the definition file's directory, or the working directory for text).")
      .def(py::init<const py::object&>(), py::arg("root") = py::none())
      .def("load", &Manager::Load, py::arg("source"), py::arg("name") = py::none(), py::kw_only(),
           py::arg("root") = py::none(), py::arg("strict") = true,
           "Loads a definition from JSON text (str starting with '{', or bytes) or a file "
           "path and returns its key (`name`, or 'AnimationDef<n>'). Raises LoadError with "
           "the findings when the text is not JSON or, with strict=True, when a loader "
           "skipped or defaulted anything; with strict=False findings are LoadWarnings.")
      .def("create", &Manager::Create, py::arg("key"),
           "A new, started controller of the definition loaded as `key`.")
      .def("keys", &Manager::Keys, "The keys of the loaded definitions, sorted.")
      .def("__contains__", &Manager::Contains)
      .def("__len__", &Manager::Size)
      .def_property_readonly("root", &Manager::Root);
}

}  // namespace animpy
