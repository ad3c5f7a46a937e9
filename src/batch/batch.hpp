// The batch run and the result workbook.
#pragma once

#include "common/ref.hpp"

namespace batch {

Ref init(PyObject* module, PyObject* res_path);
Ref main(PyObject* module);

}  // namespace batch
