// The seven module functions: their names, parameters and argument rules, in binding order.
#pragma once

#include "common/ref.hpp"

#include <array>
#include <cstddef>

namespace module {

enum class Rule { NoArgs, OnePositional, Fixed };

inline constexpr std::size_t kMaxParams = 5;

struct Signature {
    const char* name;
    Rule rule;
    std::size_t count;
    const char* params[kMaxParams];
    const char* doc;  // a text signature only: introspection reads the names, __doc__ stays None
};

inline constexpr Signature kSignatures[] = {
    {"init", Rule::OnePositional, 1, {"res_path"}, "init(res_path, /)\n--\n\n"},
    {"query_phone", Rule::Fixed, 3, {"phone_no", "header", "cookie"},
     "query_phone(phone_no, header, cookie)\n--\n\n"},
    {"query_activity", Rule::Fixed, 4, {"phone_no", "mkname", "header", "cookie"},
     "query_activity(phone_no, mkname, header, cookie)\n--\n\n"},
    {"query_means", Rule::Fixed, 4, {"phone_no", "activity", "header", "cookie"},
     "query_means(phone_no, activity, header, cookie)\n--\n\n"},
    {"query_details", Rule::Fixed, 3, {"phone_no", "header", "cookie"},
     "query_details(phone_no, header, cookie)\n--\n\n"},
    {"get_res", Rule::Fixed, 5, {"phone", "cookies", "wk", "ws", "res_path"},
     "get_res(phone, cookies, wk, ws, res_path)\n--\n\n"},
    {"main", Rule::NoArgs, 0, {}, "main()\n--\n\n"},
};

inline constexpr std::size_t kFunctionCount = std::size(kSignatures);

// The arguments of one call, owned: a callee may empty the caller's keyword dictionary.
using Args = std::array<Ref, kMaxParams>;

// Matches a call against its row; false with TypeError set when the call does not fit.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out);

}  // namespace module
