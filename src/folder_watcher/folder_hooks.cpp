#include "folder_hooks.hpp"

#include <cstring>
#include <string_view>

#include "../../host/convert.hpp"
#include "../../host/gil.hpp"
#include "../../host/plain_convert.hpp"
#include "../../host/quiet_call.hpp"

namespace folder_watcher {

using host::Ref;

namespace {

// The calls one record makes: `calls[0, split)` run for every kind,
// `calls[split, end)` for the record's own kind.
struct CallPlan {
  std::vector<Ref> calls;
  Ref on_error;
};

CallPlan plan_for(Hooks& hooks, uint32_t kind) {
  CallPlan plan;
  const Ref& on_any = hooks.callbacks[kOnAny];
  const Ref* own = kind < kKindCount ? &hooks.callbacks[kind] : nullptr;
  host::LockHoldingGil lock(hooks.mutex);
  auto it = hooks.by_kind.find(kind);
  size_t n = (on_any ? 1 : 0) + hooks.global.size() + (own && *own ? 1 : 0) +
             (it != hooks.by_kind.end() ? it->second.size() : 0);
  plan.calls.reserve(n);
  if (on_any) plan.calls.push_back(on_any);
  for (const Ref& hook : hooks.global) plan.calls.push_back(hook);
  if (own && *own) plan.calls.push_back(*own);
  if (it != hooks.by_kind.end()) {
    for (const Ref& hook : it->second) plan.calls.push_back(hook);
  }
  plan.on_error = hooks.callbacks[kOnError];
  return plan;
}

// Calls every entry; a failure goes to on_error (whose own failure is
// dropped) or is dropped, and the remaining entries still run.
void run_plan(const CallPlan& plan, PyObject* fd) {
  for (const Ref& callback : plan.calls) {
    Ref result = host::park_if_shut_out(
        [&] { return Ref::steal(PyObject_CallOneArg(callback.get(), fd)); });
    if (result) continue;
    host::ensure_error_set();  // a call that failed without saying why
    if (!plan.on_error) {
      host::drop_failure();
      continue;
    }
    Ref exc = host::fetch_exception();
    if (exc) host::call_dropping_failure(plan.on_error.get(), exc.get());
  }
}

// The kind `fd` names. A record that names none is treated as a content
// change; the wrapper, which sources call, reports a missing attribute.
bool kind_of_record(PyObject* fd, bool missing_raises, uint32_t& kind) {
  if (is_folder_data(fd)) {
    kind = folder_record(fd).change_type;
    return true;
  }
  kind = kContent;
  Ref attr = Ref::steal(PyObject_GetAttrString(fd, "change_type"));
  if (!attr) {
    if (missing_raises) return false;
    PyErr_Clear();
    return true;
  }
  if (!host::plain_u32(attr.get(), kind)) {
    PyErr_Clear();
    kind = kContent;
  }
  return true;
}

}  // namespace

bool route(const std::shared_ptr<Hooks>& hooks, PyObject* fd, bool missing_raises) {
  // Our own reference: a callback may drop the caller's.
  Ref held = Ref::borrow(fd);
  uint32_t kind;
  if (!kind_of_record(fd, missing_raises, kind)) return false;
  run_plan(plan_for(*hooks, kind), fd);
  return true;
}

bool parse_change_type_arg(PyObject* value, uint32_t& kind) {
  if (!PyUnicode_Check(value)) {
    if (host::to_u32(value, "change_type_or_name", kind)) return true;
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "change_type_or_name must be int or str");
    return false;
  }
  // str.upper of the built-in type: a subclass cannot change the matching.
  Ref upper = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "upper",
                                             "O", value));
  if (!upper) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(upper.get(), &size);
  if (!text) {
    PyErr_Clear();  // lone surrogates match nothing
    text = "";
    size = 0;
  }
  std::string_view name(text, static_cast<size_t>(size));
  for (uint32_t k = 0; k < kKindCount; ++k) {
    std::string_view plain = folder_kind_name(k);
    if (name == plain || (name.size() == plain.size() + 7 && name.substr(0, 7) == "FOLDER_" &&
                          name.substr(7) == plain) ||
        (name.size() == 1 && name[0] == static_cast<char>('0' + k))) {
      kind = k;
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "Unknown change_type: %U", value);
  return false;
}

// Hash-based sameness for remove_hook: two distinct callables whose
// __hash__() agree (two bound methods of one object and function) are the
// same hook. A failed or negative hash leaves identity as the only test.
bool py_objs_equal(PyObject* a, PyObject* b) {
  if (a == b) return true;
  auto hash_of = [](PyObject* obj, unsigned long long& out) {
    Ref h = Ref::steal(PyObject_CallMethod(obj, "__hash__", nullptr));
    if (!h || !PyLong_Check(h.get()) || host::is_negative(h.get())) {
      PyErr_Clear();
      return false;
    }
    out = PyLong_AsUnsignedLongLong(h.get());
    if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  };
  unsigned long long ha = 0, hb = 0;
  return hash_of(a, ha) && hash_of(b, hb) && ha == hb;
}

}  // namespace folder_watcher
