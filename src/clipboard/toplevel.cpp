/*
 * Builds the clipboard source and sink. from_clipboard opens a dispatcher and returns its subject
 * together with the dispatcher. write_to_clipboard resolves a dispatcher and wraps it, with an
 * optional source name, into an operator built from the generic sink classes. Applied to an
 * upstream, that operator subscribes a value writer. The writer turns each value into
 * set_clipboard arguments, writes them and passes the resulting ClipData downstream.
 */
#include "toplevel.hpp"

#include <optional>
#include <string>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "../core/observable.hpp"
#include "../source_support/sink_classes.hpp"
#include "dispatcher.hpp"
#include "clip_data.hpp"

namespace clipboard {
namespace {

using host::Ref;

// from_clipboard ------------------------------------------------------------

Ref from_clipboard(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All options are keyword-only. Unlike ClipSubject there is no self_filter, and nullptr is
  // passed in its slot.
  static const host::Signature sig(
      "from_clipboard",
      {host::keyword_only("interval"), host::keyword_only("backend"),
       host::keyword_only("on_change_data"), host::keyword_only("change_types"),
       host::keyword_only("tags"), host::keyword_only("auto_start"),
       host::keyword_only("filter_self"), host::keyword_only("self_source")});
  PyObject *interval = nullptr, *backend = nullptr, *on_change_data = nullptr,
           *change_types = nullptr, *tags = nullptr, *auto_start_obj = nullptr,
           *filter_self = nullptr, *self_source = nullptr;
  if (!sig.parse(args, nargs, kwnames, interval, backend, on_change_data, change_types, tags,
                 auto_start_obj, filter_self, self_source)) {
    return {};
  }
  bool auto_start = true;
  Ref dispatcher = open_dispatcher({interval, backend, change_types, tags, filter_self, nullptr,
                                    self_source, on_change_data, auto_start_obj},
                                   auto_start);
  if (!dispatcher) return {};
  // The subject comes first. PyTuple_Pack takes its own references, and the local dispatcher Ref
  // is then released.
  return Ref::steal(PyTuple_Pack(2, dispatcher_subject(dispatcher.get()), dispatcher.get()));
}

// The sink's three callables ------------------------------------------------

// What every stage of the sink carries: the source name written records
// get, and the dispatcher that writes them.
struct ClipSinkSettings {
  // An empty optional is passed to set_clipboard as None.
  std::optional<std::string> source;
  Ref dispatcher;  // a ClipboardDispatcher
};

Ref source_object(const ClipSinkSettings& s) {
  return s.source ? host::from_string(*s.source) : Ref::none();
}

// What one stream value asks set_clipboard to do. Null slots mean "none".
struct ParsedValue {
  Ref content, files, change_type, tags, metadata;
};

// `obj` if it is a sequence of str (not a str), else none.
Ref as_string_list(PyObject* obj) {
  std::vector<std::string> ignored;
  if (!obj || !host::to_string_list(obj, "", ignored)) {
    PyErr_Clear();
    return {};
  }
  return Ref::borrow(obj);
}

// Values of the wrong type become null instead of raising, in the same way as as_string_list.
Ref if_change_type(PyObject* obj) { return obj && is_change_type(obj) ? Ref::borrow(obj) : Ref(); }
Ref if_dict(PyObject* obj) { return obj && PyDict_Check(obj) ? Ref::borrow(obj) : Ref(); }

// The order of checks decides the meaning. A str is text and is not split as a sequence. Ints 0 to
// 255 become image bytes before the dict and sequence cases are tried. For example, [137, 80]
// gives image bytes, while [1000] fails the byte read and becomes a sequence with content 1000. A
// tuple ("hi", ["a.txt"]) gives content "hi" and files ["a.txt"], with the other parts left null.
bool parse_value(PyObject* value, ParsedValue& out) {
  if (is_clip_data(value)) {
    const ClipDataState& s = clip_data_state(value);
    out.content = content_to_python(s.content);
    // files, tags and metadata are read as Python attributes rather than from the native vectors,
    // and any of them failing fails the parse.
    out.files = host::Ref::steal(PyObject_GetAttrString(value, "files"));
    out.change_type = s.change_type;
    out.tags = host::Ref::steal(PyObject_GetAttrString(value, "tags"));
    out.metadata = Ref::steal(PyObject_GetAttrString(value, "metadata"));
    return out.content && out.files && out.tags && out.metadata;
  }
  if (PyUnicode_Check(value)) {
    out.content = Ref::borrow(value);
    out.change_type = make_change_type(kText);
    return bool(out.change_type);
  }
  std::string bytes;
  if (read_byte_sequence(value, bytes)) {
    out.content = content_to_python(ClipContent::bytes(std::move(bytes)));
    out.change_type = make_change_type(kImage);
    return out.content && out.change_type;
  }
  if (PyDict_Check(value)) {
    // Missing keys give null. A change_type that is absent or not a ChangeType is passed on as
    // null rather than defaulting to TEXT.
    out.content = Ref::borrow(PyDict_GetItemString(value, "content"));
    out.files = as_string_list(PyDict_GetItemString(value, "files"));
    out.change_type = if_change_type(PyDict_GetItemString(value, "change_type"));
    out.tags = as_string_list(PyDict_GetItemString(value, "tags"));
    out.metadata = if_dict(PyDict_GetItemString(value, "metadata"));
    return true;
  }
  if (PySequence_Check(value)) {
    // This can fail for objects that pass PySequence_Check but cannot be iterated.
    Ref seq = Ref::steal(PySequence_Fast(value, ""));
    if (seq) {
      Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
      // Indexes past the end give null, so a short sequence leaves its trailing parts unset.
      auto item = [&](Py_ssize_t i) -> PyObject* {
        return i < n ? PySequence_Fast_GET_ITEM(seq.get(), i) : nullptr;
      };
      out.content = Ref::borrow(item(0));
      out.files = as_string_list(item(1));
      out.change_type = if_change_type(item(2));
      out.tags = as_string_list(item(3));
      out.metadata = if_dict(item(4));
      return true;
    }
    PyErr_Clear();  // not iterable after all: written as its text form
  }
  // Fallback for everything else; for example, 42 is written as the text "42".
  out.content = Ref::steal(PyObject_Str(value));
  if (!out.content) return false;
  out.change_type = make_change_type(kText);
  return bool(out.change_type);
}

// Trait class for the generic sink: it supplies the names and docs of the three generated classes
// and the per-value handler. visit reports the dispatcher to the collector.
struct ClipSink : source_support::SinkDefaults {
  using Settings = ClipSinkSettings;
  static int visit(const Settings& s, visitproc visit, void* arg) {
    Py_VISIT(s.dispatcher.get());
    return 0;
  }
  static constexpr const char* kOperatorQualifiedName = "tidewire._WriteToClipboardOperator";
  static constexpr const char* kOperatorCallName = "_WriteToClipboardOperator.__call__";
  static constexpr const char* kOperatorArg = "upstream";
  static constexpr const char* kOperatorDoc =
      "Applied to an upstream, gives an Observable that writes each value to the clipboard.";
  static constexpr const char* kObservableQualifiedName = "tidewire._WriteToClipboardSubscribeFn";
  static constexpr const char* kObservableDoc = "Subscribes a value writer to the upstream.";
  static constexpr source_support::SubscribeForm kSubscribeForm = source_support::SubscribeForm::call;
  static constexpr const char* kSubscribeDoc = nullptr;
  static constexpr const char* kSubscribeCallName = "_WriteToClipboardSubscribeFn.__call__";
  static constexpr const char* kSubscribeArg = "downstream";
  static constexpr const char* kMissingSubscribe = "write_to_clipboard 上游必须有 subscribe 方法";
  static constexpr const char* kHandlerQualifiedName = "tidewire._ValueWriter";
  static constexpr const char* kHandlerCallName = "_ValueWriter.__call__";
  static constexpr const char* kHandlerArg = "value";
  static constexpr const char* kHandlerDoc =
      "Writes one value to the clipboard and passes its record downstream.";

  // Any parse, source or write failure returns null with its error set. On success the record goes
  // downstream and None is returned.
  static Ref handle(const source_support::SinkHandler<Settings>& writer, PyObject* value) {
    ParsedValue parsed;
    if (!parse_value(value, parsed)) return {};
    Ref source = source_object(writer.settings);
    if (!source) return {};
    Ref record = set_clipboard(writer.settings.dispatcher.get(), parsed.content.get(),
                               parsed.files.get(), parsed.change_type.get(), source.get(),
                               parsed.tags.get(), parsed.metadata.get());
    if (!record) return {};
    // The record must be a ClipData before it is delivered downstream; otherwise a conversion
    // error is raised.
    if (!is_clip_data(record.get())) {
      host::cannot_convert("value", record.get(), "ClipData");
      return {};
    }
    // Errors raised by the downstream on_next are ignored, so a failing consumer does not turn
    // into a failed write.
    core::deliver_ignoring_errors(writer.on_next.get(), record.get());
    return Ref::none();
  }
};
using ClipSinkClasses = source_support::SinkClasses<ClipSink>;

// Accepts either a dispatcher or an object whose dispatcher attribute is one, such as ClipSubject.
// Any other first argument raises TypeError.
Ref write_to_clipboard(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("write_to_clipboard",
                                   {host::required("dispatcher"), host::optional("source")});
  PyObject *target = nullptr, *source_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, target, source_obj)) return {};
  std::optional<std::string> source;
  // Parses the optional source argument into the std::optional that ClipSinkSettings stores.
  if (!host::to_optional_string(source_obj, "source", source)) return {};
  Ref dispatcher;
  if (is_dispatcher(target)) {
    dispatcher = Ref::borrow(target);
  } else {
    Ref inner = Ref::steal(PyObject_GetAttrString(target, "dispatcher"));
    // A missing attribute is not an error here, because the TypeError below covers that case.
    PyErr_Clear();
    if (inner && is_dispatcher(inner.get())) dispatcher = std::move(inner);
  }
  if (!dispatcher) {
    return host::raise(PyExc_TypeError,
                       "write_to_clipboard 第一个参数必须是 ClipboardDispatcher 或 ClipSubject");
  }
  // The settings are moved into the operator and shared by the stages it creates.
  return ClipSinkClasses::make_operator(ClipSinkSettings{std::move(source), std::move(dispatcher)});
}

}  // namespace

// These getters expose the sink's generated classes so that the module can register them.
PyTypeObject* write_operator_type() { return ClipSinkClasses::operator_type(); }
PyTypeObject* write_subscribe_fn_type() { return ClipSinkClasses::observable_type(); }
PyTypeObject* value_writer_type() { return ClipSinkClasses::handler_type(); }

PyMethodDef from_clipboard_def = {
    "from_clipboard", host::cfunc(host::fastcall<from_clipboard>), METH_FASTCALL | METH_KEYWORDS,
    "from_clipboard(*, interval=0.2, backend=..., on_change_data=None, change_types=None, "
    "tags=None, auto_start=True, filter_self=True, self_source=None)\n--\n\n"
    "Creates a clipboard dispatcher, starts it unless auto_start is False, and returns "
    "(subject, dispatcher)."};

PyMethodDef write_to_clipboard_def = {
    "write_to_clipboard", host::cfunc(host::fastcall<write_to_clipboard>),
    METH_FASTCALL | METH_KEYWORDS,
    "write_to_clipboard(dispatcher, source=None)\n--\n\n"
    "An operator that writes every value of a stream to the clipboard through dispatcher "
    "(a ClipboardDispatcher or ClipSubject) and passes the records on."};

}  // namespace clipboard
