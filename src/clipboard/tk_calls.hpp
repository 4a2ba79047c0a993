// Calls into the host interpreter's tkinter made by the clipboard thread,
// and what their failures mean. Interpreter lock held throughout.
#pragma once

#include <Python.h>

#include <string>

#include "../../host/ref.hpp"

namespace clipboard::io::tk {

// A Tk selection failure that means "no text here": nobody owns the
// clipboard, or the owner has no text form of it.
bool is_no_text_message(const std::string& message);
bool is_too_large_message(const std::string& message);

// The pending exception's text, leaving it set.
std::string pending_message();

// Calls a method by name; the name is looked up on the object at call time,
// as the module may be a stand-in.
host::Ref call0(PyObject* obj, const char* name);
host::Ref call1(PyObject* obj, const char* name, PyObject* arg);

// root.clipboard_get(type=...).
host::Ref clipboard_get(PyObject* root, const char* type);

// When this process owns the clipboard Tk answers TIMESTAMP locally with the
// time it took ownership; once another program owns it the answer differs or
// the call fails.
host::Ref ownership_stamp(PyObject* root);

// Tk turns a property of a type it does not know into words such as
// "0x89 0x50 ".
bool looks_like_tk_hex(PyObject* str);

// Tk() makes itself tkinter's default root when there is none. Ours lives
// on the clipboard thread only: a widget that Python code on another thread
// creates without a master must not land on it.
void forget_default_root(PyObject* tkinter, PyObject* root);

// The frames of a failed tkinter call hold the root as `self`; clearing
// them (along the exception's chain) lets the root die on its own thread,
// with the exception's lines kept.
void clear_traceback_frames(PyObject* exc);

}  // namespace clipboard::io::tk
