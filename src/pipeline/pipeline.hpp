// One phone number through the four queries, into one saved result row.
#pragma once

#include "common/ref.hpp"

namespace pipeline {

Ref get_res(PyObject* module, PyObject* phone, PyObject* cookies, PyObject* wk, PyObject* ws, PyObject* res_path);

}  // namespace pipeline
