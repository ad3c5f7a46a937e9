// The four portal queries; each returns a result pair (flag, payload or message).
#pragma once

#include "common/ref.hpp"

namespace portal {

Ref query_phone(PyObject* module, PyObject* phone_no, PyObject* header, PyObject* cookie);
Ref query_activity(PyObject* module, PyObject* phone_no, PyObject* mkname, PyObject* header, PyObject* cookie);
Ref query_means(PyObject* module, PyObject* phone_no, PyObject* activity, PyObject* header, PyObject* cookie);
Ref query_details(PyObject* module, PyObject* phone_no, PyObject* header, PyObject* cookie);

}  // namespace portal
