// merge: three-way merge of two images, with the report as a dict.
#include <cmath>
#include <limits>

#include "core/digest.h"
#include "merge/engine.h"
#include "py/args.h"
#include "py/binder.h"
#include "py/errors.h"
#include "py/functions.h"

namespace qn::py {
namespace {

// None keeps the default; anything Python's float() accepts is read as a 64-bit float.
double to_f64(PyObject* o, double fallback) {
  if (!o || o == Py_None) return fallback;
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

// The nearest 32-bit float, ties to even; beyond the largest float's rounding range the
// infinity of that sign, and NaN stays NaN. A plain narrowing cast is undefined out of range.
float nearest_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: from here on, rounding gives infinity
  // (the tie itself goes to the even neighbour, which is infinity).
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (v > kMax) return std::numeric_limits<float>::max();
  if (v < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

uint64_t to_seed(PyObject* o) {
  if (!o || o == Py_None) return 0;
  PyRef index = check(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw PyErrorSet{};
}

PyRef report_to_py(const MergeReport& r) {
  PyRef conflicts = check(PyList_New(0));
  for (const WorldConflict& c : r.world.conflicts) {
    PyRef d = check(PyDict_New());
    set_item(d.get(), "path", text_to_py(c.path));
    set_item(d.get(), "a_digest", text_to_py(c.a_digest.str()));
    set_item(d.get(), "b_digest", text_to_py(c.b_digest.str()));
    set_item(d.get(), "x_digest",
             c.x_digest ? text_to_py(c.x_digest->str()) : PyRef::borrow(Py_None));
    if (PyList_Append(conflicts.get(), d.get()) != 0) throw PyErrorSet{};
  }
  PyRef out = check(PyDict_New());
  set_item(out.get(), "merged_cid", text_to_py(r.merged_cid.str()));
  set_item(out.get(), "ancestor", text_to_py(r.ancestor.str()));
  set_item(out.get(), "overall", text_to_py(layer_status_text(r.overall)));
  set_item(out.get(), "world_conflicts", std::move(conflicts));
  set_item(out.get(), "trace_summary", text_to_py(r.trace.text));
  set_item(out.get(), "model_applied_task_arithmetic",
           PyRef::borrow(r.model.applied_task_arithmetic ? Py_True : Py_False));
  return out;
}

}  // namespace

PyObject* merge(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<6> sig{"merge", {"store", "a", "b", "alpha", "dare_p", "seed"}, 3};
    auto [store_obj, a_obj, b_obj, alpha_obj, dare_obj, seed_obj] = bind(sig, args, kwargs);
    auto store = convert_arg("store", [&] { return to_store(store_obj.get()); });
    std::string a_text = convert_arg("a", [&] { return to_text(a_obj.get()); });
    std::string b_text = convert_arg("b", [&] { return to_text(b_obj.get()); });
    MergeOptions options;
    options.alpha = nearest_f32(convert_arg("alpha", [&] { return to_f64(alpha_obj.get(), 0.5); }));
    options.dare_p = convert_arg("dare_p", [&] { return to_f64(dare_obj.get(), 0.7); });
    options.seed = convert_arg("seed", [&] { return to_seed(seed_obj.get()); });
    Digest a = Digest::parse(a_text);
    Digest b = Digest::parse(b_text);
    DefaultTraceSummarizer summarizer;
    try {
      return report_to_py(merge_images(*store, a, b, summarizer, options)).release();
    } catch (const MergeError& e) {
      raise(PyExc_RuntimeError, std::string("merge: ") + e.what());
    }
  });
}

}  // namespace qn::py
