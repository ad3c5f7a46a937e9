// The console of a batch: the prompts, the login dialogue and the progress bar on standard error.
#pragma once

#include "common/ref.hpp"

#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>

namespace console {

inline constexpr char kCookiePrompt[] = "请输入状态码：";  // ends in a full-width colon

// The kept `print` with one object: its text form and a line end on standard output.
bool print(PyObject* object);

// `input(prompt)` through the `input` kept at load.
Ref ask(PyObject* prompt);

// The input spreadsheet's path. An answer enclosed in quotes, as a file manager copies a path
// or a terminal drops one, is the path between them; any other answer is kept as typed.
Ref ask_path(PyObject* prompt);

// A session cookie, stripped of surrounding blanks: read without echo on a terminal, and asked
// for again, with the reason on standard error, while it holds a character that a cookie value
// cannot carry.
Ref ask_cookie(PyObject* prompt);

// The login-expired dialogue: the notice, a new session cookie stored in `cookies` in place,
// then the pause (`time.sleep` of the module's namespace). On a terminal a person is called:
// the bell rings, and a line on standard error says since when the dialogue waits.
bool login_dialogue(PyObject* module, PyObject* message, PyObject* cookies);

// The line on standard error of an outage being waited out: since when, and when the next try
// is. On a terminal it stays in place, on the bar's line when a bar is shown, each call
// replacing it; elsewhere each call writes a line of its own. A display: its own failures are
// dropped, only Ctrl-C and exit requests end the run (false with the exception set).
bool show_waiting(std::time_t since, std::time_t next_try);
// The wait is over: a line kept in place comes off the terminal.
bool end_waiting();

// A batch's progress bar on standard error, shown only when that is a terminal. The bar is an
// extra: its own failures drop it and the run goes on; Ctrl-C and exit requests raised while it
// works still end the run (false with the exception set). The terminal shows one bar: the last
// one opened, which the pipeline reaches through note_row_saved and the login dialogue.
class Progress {
public:
    Progress() = default;
    ~Progress();
    bool open(Py_ssize_t total, Py_ssize_t done = 0);  // `done` of the `total` before this run
    bool step();   // one more number done
    bool close();  // takes the bar off
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    friend bool note_row_saved();
    friend bool bar_aside();
    friend bool bar_back();
    friend bool show_waiting(std::time_t since, std::time_t next_try);
    friend bool end_waiting();
    bool drop();
    bool show_rows();
    template <class... A>
    bool on_bar(const char* method, A... args);

    Ref bar_;
    Py_ssize_t rows_ = 0;
    std::string rows_words_;  // "rows written: {rows}", in the catalog's language
};

// Tells the bar on show, if any, of one more row saved.
bool note_row_saved();

// `english`, a line's words with a {name} field for each value, in the language of the message
// catalog the application bound for the domain "vorlek" (the command binds its own), through the
// interpreter's gettext; as they are where there is none. Each {name} of `values` filled in.
// False only for Ctrl-C or an exit request, with the exception set.
bool own_words(const char* english, std::initializer_list<std::pair<const char*, std::string>> values,
               std::string& out);

}  // namespace console
