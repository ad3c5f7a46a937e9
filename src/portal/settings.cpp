// VORLEK_PORTAL, VORLEK_TIMEOUT, VORLEK_OUTAGE, VORLEK_OUTAGE_PAUSES and VORLEK_UNANSWERED_TRIES. A
// bad value is refused before any request: every failed request reads as an expired login, so a
// typo here would otherwise pass for one.
#include "portal/settings.hpp"
#include "records/records.hpp"

#include <algorithm>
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
constexpr char kOutageVariable[] = "VORLEK_OUTAGE";
constexpr char kPausesVariable[] = "VORLEK_OUTAGE_PAUSES";
constexpr char kUnansweredVariable[] = "VORLEK_UNANSWERED_TRIES";
constexpr int kMostUnansweredTries = 100;
constexpr char kDefaultPortal[] = "127.0.0.1:9004";
constexpr std::string_view kDefaultPort = "9004";
// The longest wait that every platform's sockets take: a count of milliseconds in a signed
// 32-bit integer. Longer values fail inside the request library, after the typing is done. The
// other spans of time keep to the same bound, so that one rule holds for every setting.
constexpr double kLongestTimeout = 2147483.0;
// An outage at night is waited out until the morning.
constexpr double kDefaultOutage = 12 * 3600.0;
constexpr double kDefaultFirstPause = 2.0;
constexpr double kDefaultLongestPause = 300.0;
// While outages are waited out, a connection that stays half open must fail like any other, or
// the batch would wait on it for ever instead of trying again.
constexpr double kOutageTimeout = 60.0;

// The settings as last read: the environment's texts and what they gave, so that an unchanged
// environment is not parsed again for every request. Kept for the process's life, like the rest
// of the module's state (common/state.hpp).
struct Seen {
    bool valid = false;
    std::optional<std::string> portal;
    std::optional<std::string> timeout;
    std::optional<std::string> outage;
    std::optional<std::string> pauses;
    std::optional<std::string> unanswered;
    Settings settings;
};

Seen& seen()
{
    static Seen& last = *new Seen();
    return last;
}

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool valid_port(std::string_view port)
{
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (!is_digit(c)) return false;
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    return value >= 1 && value <= 65535;
}

bool valid_ipv4(std::string_view s)
{
    int parts = 0;
    while (true) {
        std::size_t dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        // A leading zero makes a resolver read the part as octal: 010.0.0.1 is 8.0.0.1.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
        for (char c : part)
            if (!is_digit(c)) return false;
        unsigned octet = 0;
        std::from_chars(part.data(), part.data() + part.size(), octet);
        if (octet > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// RFC 4291's text forms: eight groups of up to four hex digits, one "::" standing for one or more
// groups of zeros, the last 32 bits optionally as a dotted IPv4 address.
bool valid_ipv6(std::string_view s)
{
    std::size_t gap = s.find("::");
    if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
    auto groups = [](std::string_view part, int& count, bool may_end_in_ipv4) {
        if (part.empty()) return true;
        while (true) {
            std::size_t colon = part.find(':');
            std::string_view group = part.substr(0, colon);
            if (colon == std::string_view::npos && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
                count += 2;
                return valid_ipv4(group);
            }
            if (group.empty() || group.size() > 4) return false;
            for (char c : group)
                if (!is_hex(c)) return false;
            ++count;
            if (colon == std::string_view::npos) return true;
            part.remove_prefix(colon + 1);
        }
    };
    int count = 0;
    if (gap == std::string_view::npos) return groups(s, count, true) && count == 8;
    return groups(s.substr(0, gap), count, false) && groups(s.substr(gap + 2), count, true) && count <= 7;
}

// A host name as DNS writes it (ASCII letters, digits, '-' and '_' in labels of 1 to 63, at most
// 253 in all; a name outside ASCII in its "xn--" form), an IPv4 address, or an IPv6 address in
// brackets. Anything else would fail at every request: a full-width colon or dot typed with a
// Chinese input method is caught here, not taken for part of a name.
bool valid_host(std::string_view host)
{
    if (host.empty()) return false;
    if (host.front() == '[') return host.size() > 2 && host.back() == ']' && valid_ipv6(host.substr(1, host.size() - 2));
    for (char c : host) {
        bool allowed = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
        if (!allowed) return false;
    }
    // One final dot is allowed: a name written whole. A name whose last label is a number, in
    // decimal or in hexadecimal (0x7f000001, 127.0.0.0x1), is an IPv4 address to every resolver and
    // browser, which read its parts in any of those forms: so it must be a valid dotted-decimal one.
    std::string_view name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    if (name.size() > 253) return false;
    std::size_t last = name.rfind('.');
    std::string_view last_label = last == std::string_view::npos ? name : name.substr(last + 1);
    bool hexadecimal = last_label.size() >= 2 && last_label[0] == '0' && (last_label[1] == 'x' || last_label[1] == 'X') &&
                       std::all_of(last_label.begin() + 2, last_label.end(), is_hex);
    bool decimal = !last_label.empty() && std::all_of(last_label.begin(), last_label.end(), is_digit);
    if (decimal || hexadecimal) return valid_ipv4(name);
    for (std::size_t start = 0;;) {
        std::size_t dot = name.find('.', start);
        std::size_t end = dot == std::string_view::npos ? name.size() : dot;
        if (end == start || end - start > 63) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// host, host:port: the host and the port apart; nullopt when it is neither.
struct Authority {
    std::string_view host;
    std::string_view port;  // empty when none is given
};

std::optional<Authority> split_authority(std::string_view authority)
{
    std::size_t host_end = 0;
    if (!authority.empty() && authority.front() == '[') {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) return std::nullopt;
        ++host_end;
    }
    else {
        host_end = authority.find(':');
        if (host_end == std::string_view::npos) host_end = authority.size();
    }
    Authority out{authority.substr(0, host_end), {}};
    if (!valid_host(out.host)) return std::nullopt;
    if (host_end == authority.size()) return out;
    if (authority[host_end] != ':') return std::nullopt;
    out.port = authority.substr(host_end + 1);
    if (!valid_port(out.port)) return std::nullopt;
    return out;
}

Ref decoded(const std::string& s)
{
    return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

bool portal_setting(Settings& out)
{
    std::string value = environment(kPortalVariable).value_or(kDefaultPortal);
    constexpr char kExpected[] = "a host with an optional port from 1 to 65535 (host:port), or an http:// or "
                                 "https:// address naming only those";
    std::string_view rest(value);
    std::string scheme = "http";
    bool scheme_given = false;
    if (std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        scheme = lower(rest.substr(0, scheme_end));
        if (scheme != "http" && scheme != "https") return refuse_setting(kPortalVariable, value, kExpected);
        rest.remove_prefix(scheme_end + 3);
        // Trailing slashes name no path: the endpoint paths bring their own.
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        scheme_given = true;
    }
    std::optional<Authority> authority = split_authority(rest);
    if (!authority) return refuse_setting(kPortalVariable, value, kExpected);
    std::string host_and_port(authority->host);
    if (!authority->port.empty()) {
        host_and_port += ':';
        host_and_port += authority->port;
    }
    else if (!scheme_given) {
        // A host alone names the portal on its own port; an address with a scheme means what
        // any browser takes it to mean.
        host_and_port += ':';
        host_and_port += kDefaultPort;
    }
    out.base = decoded(scheme + "://" + host_and_port);
    out.host = decoded(host_and_port);
    out.portal_value = decoded(value);
    return out.base && out.host && out.portal_value;
}

bool unanswered_setting(Settings& out)
{
    std::optional<std::string> value = environment(kUnansweredVariable);
    if (!value) return true;
    std::string_view text(*value);
    int tries = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tries);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || tries < 0 ||
        tries > kMostUnansweredTries)
        return refuse_setting(kUnansweredVariable, *value, "a whole number of tries from 0 (none: the login dialogue) to 100");
    out.unanswered_tries = tries;
    return true;
}

// A number of seconds written in decimal, blanks around it and a leading '+' allowed; nullopt
// when the text is not one, or not finite.
std::optional<double> seconds_in(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

bool outage_setting(Settings& out)
{
    out.outage = kDefaultOutage;
    if (std::optional<std::string> value = environment(kOutageVariable)) {
        std::optional<double> seconds = seconds_in(*value);
        if (!seconds || *seconds < 0 || *seconds > kLongestTimeout)
            return refuse_setting(kOutageVariable, *value, "a number of seconds from 0 (no waiting) to 2147483");
        out.outage = *seconds;
    }
    out.first_pause = kDefaultFirstPause;
    out.longest_pause = kDefaultLongestPause;
    if (std::optional<std::string> value = environment(kPausesVariable)) {
        std::string_view text(*value);
        std::size_t comma = text.find(',');
        std::optional<double> first = seconds_in(text.substr(0, comma));
        std::optional<double> longest =
            comma == std::string_view::npos ? std::nullopt : seconds_in(text.substr(comma + 1));
        if (!first || !longest || *first <= 0 || *first > *longest || *longest > kLongestTimeout)
            return refuse_setting(kPausesVariable, *value,
                          "the first pause and the longest, in seconds, as FIRST,LONGEST with 0 < FIRST <= "
                          "LONGEST <= 2147483");
        out.first_pause = *first;
        out.longest_pause = *longest;
    }
    return true;
}

// After the outage setting: its default time limit depends on it.
bool timeout_setting(Settings& out)
{
    std::optional<std::string> value = environment(kTimeoutVariable);
    if (!value) {
        if (out.outage == 0) return true;
        out.outage_timeout = Ref::steal(PyFloat_FromDouble(kOutageTimeout));
        return static_cast<bool>(out.outage_timeout);
    }
    std::optional<double> seconds = seconds_in(*value);
    if (!seconds || *seconds <= 0 || *seconds > kLongestTimeout)
        return refuse_setting(kTimeoutVariable, *value, "a number of seconds above 0 and at most 2147483");
    out.timeout = Ref::steal(PyFloat_FromDouble(*seconds));
    return static_cast<bool>(out.timeout);
}

}  // namespace

// The exception tells a library caller; the record gives the application the setting and its
// value, to word the refusal in its own language.
bool refuse_setting(const char* variable, std::string_view value, const char* expected)
{
    Ref text = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    if (!text) return false;
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", variable, expected, text.get());
    records::setting_refused(variable, text.get());
    return false;
}

// Read at every request, so that a changed setting counts at once; parsed only when it changed.
bool read_settings(Settings& out)
{
    Seen& last = seen();
    std::optional<std::string> portal = environment(kPortalVariable);
    std::optional<std::string> timeout = environment(kTimeoutVariable);
    std::optional<std::string> outage = environment(kOutageVariable);
    std::optional<std::string> pauses = environment(kPausesVariable);
    std::optional<std::string> unanswered = environment(kUnansweredVariable);
    if (!last.valid || last.portal != portal || last.timeout != timeout || last.outage != outage ||
        last.pauses != pauses || last.unanswered != unanswered) {
        last.valid = false;
        Settings fresh;
        if (!portal_setting(fresh) || !outage_setting(fresh) || !timeout_setting(fresh) || !unanswered_setting(fresh))
            return false;
        last.portal = std::move(portal);
        last.timeout = std::move(timeout);
        last.outage = std::move(outage);
        last.pauses = std::move(pauses);
        last.unanswered = std::move(unanswered);
        last.settings = std::move(fresh);
        last.valid = true;
    }
    out.base = Ref::borrow(last.settings.base.get());
    out.host = Ref::borrow(last.settings.host.get());
    out.timeout = Ref::borrow(last.settings.timeout.get());
    out.outage_timeout = Ref::borrow(last.settings.outage_timeout.get());
    out.outage = last.settings.outage;
    out.first_pause = last.settings.first_pause;
    out.longest_pause = last.settings.longest_pause;
    out.unanswered_tries = last.settings.unanswered_tries;
    out.portal_value = Ref::borrow(last.settings.portal_value.get());
    return true;
}

}  // namespace portal
