// The batch run: `main`, the console-driven batch over a spreadsheet of phone numbers.
#pragma once

#include "common/ref.hpp"

namespace batch {

Ref main(PyObject* module);

}  // namespace batch
