// The four portal queries; each returns a result pair (flag, payload or message).
#pragma once

#include "common/ref.hpp"

namespace portal {

Ref query_phone(PyObject* module, PyObject* phone_no, PyObject* header, PyObject* cookie);
Ref query_activity(PyObject* module, PyObject* phone_no, PyObject* mkname, PyObject* header, PyObject* cookie);
Ref query_means(PyObject* module, PyObject* phone_no, PyObject* activity, PyObject* header, PyObject* cookie);
Ref query_details(PyObject* module, PyObject* phone_no, PyObject* header, PyObject* cookie);

// The portal's host and port as the setting gives them, for a request's Host header.
Ref host_and_port();

// Both settings read and checked: false with ValueError naming the variable when one is bad.
bool check_settings();

// The login-expired message, the failure the pipeline answers with a dialogue.
inline constexpr char kLoginExpired[] = "登录状态过期";

}  // namespace portal
