// ClipSubject: owns a ClipboardDispatcher and presents it as a subject.
#pragma once

#include <Python.h>

namespace clipboard {

PyTypeObject* clip_subject_type();

}  // namespace clipboard
