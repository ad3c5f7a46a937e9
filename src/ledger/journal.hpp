// The journal beside a result workbook: its name, how it is opened, locked and trusted, and its
// text (the batch it belongs to, then the position of each number as it is committed, with its
// outcome as JSON; an earlier version wrote the position alone).
#pragma once

#include "common/ref.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ledger {

inline constexpr std::string_view kJournalHeader = "vorlek journal ";
// A line that names the workbook of the numbers given up, once a finish has written it.
inline constexpr std::string_view kGivenUpMark = "given-up-workbook ";

// The journal's lines after its header: each number's, and the marks.
struct Lines {
    struct Entry {
        Py_ssize_t position;
        std::string detail;  // the outcome as JSON; empty for an earlier version's line
    };
    std::vector<Entry> entries;
    std::vector<std::string> marks;  // the JSON of each given-up workbook mark
    // The journal's length up to the end of its last whole line, and whether a line cut short
    // follows it: a batch that goes on writing there must cut that fragment off first, or its
    // next line would be read as part of it.
    std::size_t whole = 0;
    bool cut = false;
};

// ".<result name>.journal" beside the result.
Ref journal_name(PyObject* os, PyObject* res_path);

// A journal opened for reading and appending, never through a symbolic link where the system can
// refuse one; `create` makes it, only where no file has its name.
Ref open_journal(PyObject* os, PyObject* path, bool create);

// Whether this process now holds the lock on the file open at `fd`. The system lets the lock go
// with the process, however it ends.
enum class [[nodiscard]] Lock { Failed, Taken, Held };
Lock lock(PyObject* fd);

// Whether the file open at `fd` is one the batch can trust as its journal: a plain file with one
// name, the user's own, that no other user may write.
enum class [[nodiscard]] Trust { Failed, Untrusted, Trusted };
Trust trusted(PyObject* os, PyObject* fd);

// Whether `path` still names the file open at `fd`: Gone when the batch that held it finished and
// removed it meanwhile.
enum class [[nodiscard]] Named { Failed, Gone, Same };
Named still_named(PyObject* os, PyObject* path, PyObject* fd);

// Writes all of `text` at the journal's end and flushes it to disk.
[[nodiscard]] bool append_and_flush(PyObject* os, PyObject* fd, const std::string& text);

// Whether the journal open at `fd`, read whole, is the journal of `batch`: its lines in `lines`.
enum class [[nodiscard]] Ours { Failed, Not, Ours };
Ours read_journal(PyObject* os, PyObject* fd, PyObject* batch, Lines& lines);

// Cuts a line cut short off the end of the journal open at `fd`, which this batch holds locked,
// and flushes it to disk: the next line written starts a line of its own.
[[nodiscard]] bool drop_cut_line(PyObject* os, PyObject* fd, const Lines& lines);

// `text` in UTF-8; empty with an exception set when it has no UTF-8 form.
std::string text_of(PyObject* text);

// A new batch's own id: 128 bits of the system's randomness, in hex.
Ref new_batch_id(PyObject* os);

}  // namespace ledger
