// The prompts of a batch and the login-expired dialogue.
#include "console/console.hpp"
#include "console/terminal.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"

#include <string>

namespace console {
namespace {

constexpr char kStars[] = "***********************************";
constexpr long kLoginPauseSeconds = 10;
constexpr char kNameLeftOut[] = "the session cookie was typed with its name: the value after JSESSIONID= is taken";

// Why a cookie value cannot be sent (the character in `character`), or an empty text when it can. A cookie value is sent in a
// Cookie header as RFC 6265 cookie-octets: a blank, ';' or ',' would end it there and start
// another cookie, and anything outside ASCII cannot be sent at all.
std::string refusal(PyObject* cookie, Py_UCS4& character)
{
    const Py_ssize_t length = PyUnicode_GetLength(cookie);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(cookie, i);
        bool octet = c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
                     (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
        if (octet) continue;
        character = c;
        if (c == ' ' || c == '\t') return "a session cookie cannot hold a blank; type the value of JSESSIONID alone";
        if (c < 0x20 || c == 0x7F)
            return "a session cookie cannot hold a control character; type the value of JSESSIONID alone";
        if (c > 0x7F)
            return "a session cookie cannot hold a character outside ASCII; type the value of JSESSIONID alone";
        return "a session cookie cannot hold the character '{character}'; type the value of JSESSIONID alone";
    }
    return {};
}

// A value copied with its name, as a browser's list of cookies or a request's Cookie header shows
// it ("JSESSIONID=ABC", in any case, blanks around the name and the '='), is the value after the
// '=', stripped of blanks, in `value`.
enum class [[nodiscard]] Named { Failed, No, Yes };
Named after_the_name(PyObject* cookie, Ref& value)
{
    constexpr char kName[] = "jsessionid";
    const Py_ssize_t length = PyUnicode_GetLength(cookie);
    Py_ssize_t at = 0;
    auto skip_blanks = [&] {
        while (at < length && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(cookie, at))) ++at;
    };
    skip_blanks();
    for (const char* letter = kName; *letter; ++letter, ++at) {
        if (at == length) return Named::No;
        Py_UCS4 c = PyUnicode_READ_CHAR(cookie, at);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<Py_UCS4>(*letter)) return Named::No;
    }
    skip_blanks();
    if (at == length || PyUnicode_READ_CHAR(cookie, at) != '=') return Named::No;
    Ref rest = Ref::steal(PyUnicode_Substring(cookie, at + 1, length));
    value = rest ? py::call_method(rest.get(), "strip") : Ref();
    return value ? Named::Yes : Named::Failed;
}

// `print` is taken from the builtins module at the module's first print and kept: a `print` a
// caller put in builtins before then is the one used; one put there later is not.
PyObject* kept_print()
{
    Ref& taken = process::state().print;
    if (!taken) taken = ns::builtin("print");
    return taken.get();
}

// The secret prompt: without echo on a terminal, through the kept `input` otherwise. The prompt
// goes to standard output either way, as `input` puts it (getpass on its own would write it to
// the terminal, past a redirected standard output), and is written only once echo is off: the
// terminal discards what was typed before that.
Ref read_secret(PyObject* prompt)
{
    Terminal terminal = is_terminal("stdin");
    if (terminal == Terminal::Failed) return {};
    if (terminal == Terminal::No) return ask(prompt);
    Ref getpass = Ref::steal(PyImport_ImportModule("getpass"));
    if (!getpass) return {};
    Terminal shown = is_terminal("stdout");
    if (shown == Terminal::Failed) return {};
    if (shown == Terminal::Yes) {
        PyObject* out = PySys_GetObject("stdout");  // borrowed; a terminal, so there
        Ref function = py::attr(getpass.get(), "getpass");
        if (!function) return {};
        return py::call(function.get(), {prompt}, {{"stream", out}});
    }
    // Written to a file, the prompt is seen by nobody at the terminal, which gets only getpass's
    // line end after the answer; the file gets the prompt as `input` would leave it.
    Ref nothing = py::constant("");
    PyObject* printer = kept_print();
    if (!nothing || !printer || !py::call(printer, {prompt}, {{"end", nothing.get()}, {"flush", Py_True}})) return {};
    return py::call_method(getpass.get(), "getpass", nothing.get());
}

}  // namespace

bool print(PyObject* object)
{
    PyObject* printer = kept_print();
    return printer && py::call(printer, object);
}

Ref ask(PyObject* prompt)
{
    PyObject* input = process::loaded(process::state().input);
    return input ? py::call(input, prompt) : Ref();
}

// On a terminal the interpreter's own line reader writes the prompt of `input` to standard error,
// apart from the cookie prompt and the batch's lines (and out of sight with 2>file): there the
// prompt is printed to standard output and the line read without one. Elsewhere `input(prompt)`
// as ever, so that a caller's substitute for the console sees the prompt.
Ref ask_on_output(PyObject* prompt)
{
    Terminal terminal = is_terminal("stdin");
    if (terminal == Terminal::Yes) terminal = is_terminal("stdout");
    // A stream that cannot tell is no terminal: the path is no secret, `input` may still read it.
    if (terminal == Terminal::Failed && !py::drop_unless_stop()) return {};
    if (terminal != Terminal::Yes) return ask(prompt);
    Ref nothing = py::constant("");
    PyObject* printer = kept_print();
    if (!nothing || !printer || !py::call(printer, {prompt}, {{"end", nothing.get()}, {"flush", Py_True}})) return {};
    PyObject* input = process::loaded(process::state().input);
    return input ? py::call(input) : Ref();
}

// A path pasted from a file manager comes in quotes; one dropped on a terminal may come with a
// blank after it. The path is taken without either, unless the answer as typed names a file.
Ref ask_path(PyObject* prompt)
{
    Ref answer = ask_on_output(prompt);
    if (!answer || !PyUnicode_Check(answer.get())) return answer;
    Ref trimmed = py::call_method(answer.get(), "strip");
    if (!trimmed) return {};
    const Py_ssize_t length = PyUnicode_GetLength(trimmed.get());
    if (length >= 2) {
        Py_UCS4 first = PyUnicode_READ_CHAR(trimmed.get(), 0);
        if ((first == '"' || first == '\'') && PyUnicode_READ_CHAR(trimmed.get(), length - 1) == first)
            return Ref::steal(PyUnicode_Substring(trimmed.get(), 1, length - 1));
    }
    int same = PyObject_RichCompareBool(trimmed.get(), answer.get(), Py_EQ);
    if (same < 0) return {};
    if (same) return answer;
    PyObject* os = process::loaded(process::state().os);
    Ref os_path = os ? py::attr(os, "path") : Ref();
    Ref exists = os_path ? py::call_method(os_path.get(), "exists", answer.get()) : Ref();
    if (!exists) return {};
    if (exists.get() == Py_True) return answer;
    return trimmed;
}

Ref ask_cookie(PyObject* prompt)
{
    for (;;) {
        Ref answer = read_secret(prompt);
        if (!answer) return {};
        Ref cookie = py::call_method(answer.get(), "strip");
        if (!cookie) return {};
        if (!PyUnicode_Check(cookie.get())) return cookie;
        Ref value;
        Named named = after_the_name(cookie.get(), value);
        if (named == Named::Failed) return {};
        if (named == Named::Yes) cookie = std::move(value);
        Py_UCS4 character = 0;
        std::string why = refusal(cookie.get(), character);
        std::string line;
        if (why.empty()) {
            // Said of a value taken only: one refused is asked for again, with its reason.
            if (named == Named::No) return cookie;
            if (!own_words(kNameLeftOut, {}, line)) return {};
            return write_error("vorlek: " + line + "\n") || py::drop_unless_stop() ? std::move(cookie) : Ref();
        }
        if (!own_words(why.c_str(), {{"character", std::string(1, static_cast<char>(character))}}, line) ||
            !write_error("vorlek: " + line + "\n"))
            return {};
    }
}

// On a terminal nobody may be watching the batch: the bell calls a person, and the line says how
// long the batch has waited for one. A display: a failure to show it is dropped.
bool call_a_person()
{
    Terminal terminal = is_terminal("stderr");
    if (terminal != Terminal::Yes) return terminal == Terminal::No || py::drop_unless_stop();
    std::string words;
    if (!own_words("waiting for a new session cookie since {since}",
                   {{"since", local_time(std::time(nullptr), "%Y-%m-%d %H:%M:%S")}}, words))
        return false;
    return write_error("\avorlek: " + words + "\n") || py::drop_unless_stop();
}

bool login_dialogue(PyObject* module, PyObject* message, PyObject* cookies)
{
    if (!end_waiting() || !bar_aside()) return false;
    bool done = [&] {
        if (!call_a_person()) return false;
        Ref stars = py::constant(kStars);
        if (!stars || !print(stars.get()) || !print(stars.get()) || !print(message)) return false;
        Ref prompt = py::constant(kCookiePrompt);
        if (!prompt) return false;
        Ref cookie = ask_cookie(prompt.get());
        Ref key = py::constant("JSESSIONID");
        if (!cookie || !key || PyObject_SetItem(cookies, key.get(), cookie.get()) < 0) return false;
        Ref time = ns::global(module, "time");
        if (!time) return false;
        Ref pause = Ref::steal(PyLong_FromLong(kLoginPauseSeconds));
        return pause && py::call_method(time.get(), "sleep", pause.get());
    }();
    if (!done) {
        ErrorAside failure;
        bar_back();
        return false;
    }
    return bar_back();
}

}  // namespace console
