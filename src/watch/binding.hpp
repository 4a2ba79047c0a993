// The Python surface shared by the filesystem dispatchers.
//
// A dispatcher class and its subscription-handle class differ between
// watchers only in their names, docstrings and policy; their instance
// layouts, argument parsing, methods and getters are the ones below, and
// DispatcherClasses<Watcher> builds both classes from a struct naming them.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "../../host/ref.hpp"
#include "../../host/types.hpp"
#include "dispatcher.hpp"

namespace watch {

struct DispatcherObject {
  std::string backend_name;  // "native" or "polling"
  std::shared_ptr<WatchEngine> engine;
  PyTypeObject* (*handle_type)() = nullptr;  // the class subscribe() returns
};

// Removes exactly its own subscriber, by id, on the first dispose().
struct HandleObject {
  std::shared_ptr<WatchEngine> engine;
  uint64_t subscriber_id = 0;
  std::atomic<bool> disposed{false};

  HandleObject(std::shared_ptr<WatchEngine> c, uint64_t id) : engine(std::move(c)), subscriber_id(id) {}
};

struct DispatcherArgs {
  std::vector<std::string> paths;
  std::string backend = "auto";
  std::optional<std::unordered_set<uint32_t>> change_types;
  double interval = 0.5;
};

// Parses "(paths=None, backend=\"auto\", change_types=None, interval=0.5)";
// `function_name` appears in arity errors.
bool parse_dispatcher_args(const char* function_name, PyObject* args, PyObject* kwargs,
                           DispatcherArgs& out);
// Same, for METH_FASTCALL functions (from_filesystem and friends).
bool parse_dispatcher_fastargs(const char* function_name, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, DispatcherArgs& out);

// "polling" when asked for exactly; otherwise "native" when an inotify
// instance can be created here, else "polling". The probe instance is
// closed at once.
std::string choose_backend(const std::string& requested);

// A stopped dispatcher object of `type`.
host::Ref new_dispatcher(PyTypeObject* type, DispatcherArgs args,
                         std::shared_ptr<const WatchPolicy> policy, PyTypeObject* (*handle_type)());

DispatcherObject& dispatcher_of(PyObject* self);

// A dispatcher's start() and subscribe(on_next), for the watchers' subjects
// and sources, which only ever hold a dispatcher of their own making: no
// Python method lookup and call on the way.
void start_dispatcher(PyObject* dispatcher);
host::Ref subscribe_to_dispatcher(PyObject* dispatcher, PyObject* on_next);

extern PyMethodDef dispatcher_methods[];
extern PyGetSetDef dispatcher_getset[];
extern PyMethodDef handle_methods[];

// One watcher's dispatcher class and subscription-handle class. `Watcher`
// supplies
//   static constexpr const char* kDispatcherName = "FileDispatcher";  // in arity errors
//   static constexpr const char* kDispatcherQualifiedName = "tidewire.FileDispatcher";
//   static constexpr const char* kDispatcherDoc = "FileDispatcher(paths=None, ...)\n--\n\n...";
//   static constexpr const char* kHandleQualifiedName = "tidewire.SubscriptionHandle";
//   static constexpr const char* kHandleDoc = "...";
//   static std::shared_ptr<const WatchPolicy> make_policy();  // once per dispatcher
template <class Watcher>
class DispatcherClasses {
 public:
  static PyTypeObject* dispatcher_type() { return dispatcher_lazy().get(); }
  static PyTypeObject* handle_type() { return handle_lazy().get(); }
  static bool is_dispatcher(PyObject* obj) { return dispatcher_lazy().is(obj); }

  // A stopped dispatcher built from already parsed arguments.
  static host::Ref create(DispatcherArgs args) {
    return new_dispatcher(dispatcher_type(), std::move(args), Watcher::make_policy(), handle_type);
  }

 private:
  static host::Ref construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    DispatcherArgs parsed;
    if (!parse_dispatcher_args(Watcher::kDispatcherName, args, kwargs, parsed)) return {};
    return new_dispatcher(type, std::move(parsed), Watcher::make_policy(), handle_type);
  }

  // A subscriber bound to an object that owns the dispatcher is a cycle
  // through the engine's subscriber list.
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const DispatcherObject& d = host::native<DispatcherObject>(self);
    return d.engine ? d.engine->traverse_subscribers(visit, arg) : 0;
  }

  static int clear(PyObject* self) {
    DispatcherObject& d = host::native<DispatcherObject>(self);
    if (d.engine) d.engine->clear_subscribers();
    return 0;
  }

  static host::LazyType& dispatcher_lazy() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::newfunc<construct>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<DispatcherObject>)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_methods, dispatcher_methods},
        {Py_tp_getset, dispatcher_getset},
        {Py_tp_doc, const_cast<char*>(Watcher::kDispatcherDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Watcher::kDispatcherQualifiedName, sizeof(host::Boxed<DispatcherObject>),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    static host::LazyType lazy(&type_spec);
    return lazy;
  }

  static host::LazyType& handle_lazy() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<HandleObject>)},
        {Py_tp_methods, handle_methods},
        {Py_tp_doc, const_cast<char*>(Watcher::kHandleDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Watcher::kHandleQualifiedName, sizeof(host::Boxed<HandleObject>), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    static host::LazyType lazy(&type_spec);
    return lazy;
  }
};

}  // namespace watch
