// The one translation unit that holds the interpreter's datetime C API: the header declares it
// per file, so every use goes through here.
#include "native/dates.hpp"

#include <datetime.h>

#include <chrono>
#include <ctime>

namespace native::dates {

bool load()
{
    // The macro fills this file's PyDateTimeAPI and leaves it null with an exception set when the
    // import fails; once filled, later calls skip the import.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// The null test must come first, since the exact check reads the datetime type through
// PyDateTimeAPI.
bool is_datetime(PyObject* o) { return PyDateTimeAPI && PyDateTime_CheckExact(o); }

// The macro reads the object's struct without checking its type, so callers must test is_datetime
// first.
bool has_zone(PyObject* datetime) { return PyDateTime_DATE_GET_TZINFO(datetime) != Py_None; }

Moment moment_of(PyObject* datetime)
{
    return {PyDateTime_GET_YEAR(datetime),        PyDateTime_GET_MONTH(datetime),
            PyDateTime_GET_DAY(datetime),         PyDateTime_DATE_GET_HOUR(datetime),
            PyDateTime_DATE_GET_MINUTE(datetime), PyDateTime_DATE_GET_SECOND(datetime),
            PyDateTime_DATE_GET_MICROSECOND(datetime)};
}

bool same(PyObject* a, PyObject* b)
{
    // Compared by address: two naive datetimes both give None and go on to their fields.
    if (PyDateTime_DATE_GET_TZINFO(a) != PyDateTime_DATE_GET_TZINFO(b)) return false;
    const Moment x = moment_of(a);
    const Moment y = moment_of(b);
    return x.year == y.year && x.month == y.month && x.day == y.day && x.hour == y.hour && x.minute == y.minute &&
           x.second == y.second && x.microsecond == y.microsecond;
}

Ref utc_now()
{
    if (!load()) return {};
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Keeps only the part below a second: 5250000 microseconds leave 250000.
    auto micro = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    return Ref::steal(PyDateTime_FromDateAndTime(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                                 utc.tm_min, utc.tm_sec, static_cast<int>(micro)));
}

}  // namespace native::dates
