// Date-times read in C, through the interpreter's datetime C API, which the module imports once
// as it loads: a workbook's checks and its properties' encoding look at date-times without
// running any Python code.
#pragma once

#include "common/ref.hpp"

namespace native::dates {

// The datetime C API, imported as the module loads. False with an exception set.
[[nodiscard]] bool load();

// Whether `o` is exactly the interpreter's datetime (a subclass may compare as it likes).
bool is_datetime(PyObject* o);

// Whether an exact datetime carries a time zone.
bool has_zone(PyObject* datetime);

// The fields of an exact datetime.
struct Moment {
    int year, month, day, hour, minute, second, microsecond;
};
Moment moment_of(PyObject* datetime);

// Whether two exact datetimes are equal as the interpreter compares them, told without asking a
// time zone anything: equal fields and the very same tzinfo (or none), which is when the
// interpreter compares their fields alone (fold aside). Two with different time zones count as different, so
// an equal instant in another zone is only ever taken for a change.
bool same(PyObject* a, PyObject* b);

// Now, in UTC, as a naive datetime to the microsecond.
[[nodiscard]] Ref utc_now();

}  // namespace native::dates
