// VORLEK_PORTAL and VORLEK_TIMEOUT. A bad value is refused before any request: every failed
// request reads as an expired login, so a typo here would otherwise pass for one.
#include "portal/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace portal {
namespace {

constexpr char kPortalVariable[] = "VORLEK_PORTAL";
constexpr char kTimeoutVariable[] = "VORLEK_TIMEOUT";
constexpr char kDefaultPortal[] = "127.0.0.1:9004";

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool refuse(const char* variable, const std::string& value, const char* expected)
{
    Ref text = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    if (!text) return false;
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", variable, expected, text.get());
    return false;
}

bool has_space_or_control(std::string_view s)
{
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f) return true;
    return false;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool valid_port(std::string_view port)
{
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    return error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// host:port, the host a name, an IPv4 address or a bracketed IPv6 address.
bool valid_host_and_port(std::string_view authority)
{
    if (authority.empty() || has_space_or_control(authority)) return false;
    if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
    std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = authority.substr(0, colon);
    if (host.front() == '[' ? host.back() != ']' || host.size() < 3 : host.find(':') != std::string_view::npos)
        return false;
    return valid_port(authority.substr(colon + 1));
}

bool portal_setting(Settings& out)
{
    std::string value = environment(kPortalVariable).value_or(kDefaultPortal);
    constexpr char kExpected[] = "host:port or an http:// or https:// address";
    std::string base;
    std::string authority;
    std::size_t scheme_end = value.find("://");
    if (scheme_end == std::string::npos) {
        if (!valid_host_and_port(value)) return refuse(kPortalVariable, value, kExpected);
        base = "http://" + value;
        authority = value;
    }
    else {
        std::string scheme = lower(std::string_view(value).substr(0, scheme_end));
        std::string_view rest = std::string_view(value).substr(scheme_end + 3);
        authority = std::string(rest.substr(0, rest.find('/')));
        if ((scheme != "http" && scheme != "https") || authority.empty() || has_space_or_control(value) ||
            authority.find_first_of("?#@") != std::string::npos)
            return refuse(kPortalVariable, value, kExpected);
        base = value;
        while (base.back() == '/') base.pop_back();  // the endpoint paths bring their own
    }
    out.base = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(base.data(), static_cast<Py_ssize_t>(base.size())));
    out.host = Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(authority.data(), static_cast<Py_ssize_t>(authority.size())));
    return out.base && out.host;
}

bool timeout_setting(Settings& out)
{
    std::optional<std::string> value = environment(kTimeoutVariable);
    if (!value) return true;
    std::string_view text(*value);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds <= 0)
        return refuse(kTimeoutVariable, *value, "a positive number of seconds");
    out.timeout = Ref::steal(PyFloat_FromDouble(seconds));
    return static_cast<bool>(out.timeout);
}

}  // namespace

bool read_settings(Settings& out) { return portal_setting(out) && timeout_setting(out); }

}  // namespace portal
