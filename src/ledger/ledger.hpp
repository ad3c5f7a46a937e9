// The record of a batch's progress, so that a stopped batch resumes where it stopped, in two
// parts that cannot disagree with the rows: the result workbook's custom document properties (the
// input, how many numbers were done when the last row was saved, whether the batch finished and
// how its numbers ended), written by the very save that writes each row; and a journal beside the
// result that lists each number with its outcome as it is committed, those without a row among
// them. The journal is also the batch's lock on the result: while a batch holds it, no other batch
// starts on that result. When the batch finishes, the numbers it gave up are listed in a small
// workbook beside the result, which can be the input of a new batch.
#pragma once

#include "common/ref.hpp"
#include "workbook/workbook.hpp"

#include <array>
#include <string>
#include <vector>

namespace ledger {

// The input a batch read.
struct Input {
    Ref path;    // absolute, as text
    Ref size;    // bytes, an int
    Ref digest;  // the SHA-256 of its content, in lower-case hex
};

// The input at `source` as it is now, opened only as a regular file: NotAFile (nothing set) for a
// pipe, a device or a folder; failed with the system's error (FileNotFoundError when it is gone).
// With `expected_size`, a file of another size is OtherSize before anything of it is read.
enum class [[nodiscard]] Identified { Failed, NotAFile, OtherSize, Identified };
Identified identify(PyObject* source, Input& out, PyObject* expected_size = nullptr);

// Whether two inputs hold the same content (size and digest).
enum class [[nodiscard]] Same { Failed, Differs, Same };
Same same_content(const Input& a, const Input& b);

// How a number ended, as the batch commits it.
struct Outcome {
    enum Kind {
        Row,           // a row saved
        NoSubscriber,  // the portal's own answers: no row
        NoCase,
        NoMeans,
        NoDetails,
        GivenUp,      // after the login dialogue: `query` failed again, for `cause`
        Unusable,     // the portal's record at `query`, `field` could not be used
        NotRecorded,  // done before by a version that kept no outcome, or ended unseen
    };
    static constexpr int kKinds = NotRecorded + 1;

    Kind kind = NotRecorded;
    const char* query = nullptr;  // GivenUp, Unusable (a literal)
    const char* field = nullptr;  // Unusable (a literal)
    std::string cause;            // GivenUp: the last failure, as JSON {"text", "words", "values"}; or empty
};

// The outcomes' ids, as the records and the command name them, by kind.
inline constexpr const char* kOutcomeIds[Outcome::kKinds] = {
    "row", "no subscriber", "no case", "no means", "no details", "given up", "record unusable", "not recorded"};

// How many numbers ended each way, by kind.
using Counts = std::array<Py_ssize_t, Outcome::kKinds>;

// {id: count} of every kind.
Ref as_dict(const Counts& counts);

// What a result workbook's record says.
struct Record {
    Ref batch;  // the batch's own id, which its journal names too
    Input input;
    Py_ssize_t numbers = 0;  // in the phone list
    Py_ssize_t done = 0;     // the numbers before the last row saved, its own included
    bool finished = false;
    bool earlier = false;    // made by a version that kept no outcomes and no portal
    std::string portal;      // the portal's address once it had answered the batch, or empty
    Counts counts{};         // once finished: the whole batch's, by outcome
    Ref given_up;            // once finished with numbers given up: the name of the workbook listing
                             // them, beside the result
};

// Whether a workbook holds a record.
enum class [[nodiscard]] Found { Failed, None, Found };

// How a step of the ledger ended: done; failed with an exception set; or refused, with an
// exception set that says why to a library caller and an id that says why to the command.
struct [[nodiscard]] Verdict {
    enum Kind { Done, Failed, Refused } kind;
    const char* refusal = nullptr;  // for Refused
    Ref about;                      // for Refused: the file it names besides the result, if any

    static Verdict done() { return {Done}; }
    static Verdict failed() { return {Failed}; }
    static Verdict refused(const char* why, PyObject* file = nullptr) { return {Refused, why, Ref::borrow(file)}; }
};

// One batch's ledger, for the length of its run. The record is kept only for a workbook that is
// the workbook library's own: a workbook of another kind gets nothing new. The ledger is told of
// each save of the batch's workbook, so that a save that writes the row of the number in hand
// says that number done in the same file.
class Ledger final : public workbook::SaveObserver {
public:
    Ledger() = default;
    ~Ledger();  // the journal let go, left beside the result for the batch's resumption
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // A new batch's, for `workbook` at `res_path`: recording() tells whether the record is kept.
    [[nodiscard]] bool begin(PyObject* workbook, PyObject* res_path);
    bool recording() const noexcept { return static_cast<bool>(workbook_); }
    // Once the input is read: the journal made, only where no file has its name, and held.
    // Refused "journal taken" when a file has it.
    Verdict make_journal();
    // The record's start: the input, how many numbers it holds, none done; saved at once. Until
    // that save is made, a failure removes the journal, which nothing could resume from.
    py::Finished record(const Input& input, Py_ssize_t numbers);

    // Resuming the batch that made `res_path`, before the workbook is read: its journal, when
    // there is one, held. Refused "locked" while another batch holds it, "journal not ours" for
    // a file that is no journal of this user's.
    Verdict hold(PyObject* res_path);
    // The record of `workbook` (None too when it is not the library's own).
    Found read(PyObject* workbook, Record& out);
    // Takes the batch over: its journal made when there was none, and read; `done` is how many
    // numbers, from the first, need not be looked up again, and before() how they ended.
    Verdict take_over(PyObject* workbook, PyObject* res_path, const Record& record, Py_ssize_t& done);
    // A finished batch's result: its journal, when one is left and is the batch's own, removed.
    [[nodiscard]] bool let_go(const Record& record);
    // The numbers done before this run, by outcome.
    const Counts& before() const noexcept { return before_; }
    // Whether the portal had answered the batch before this run at `address` (the setting's
    // normal form): another address may be a portal that never answered.
    bool answered_before(const std::string& address) const;

    // The number at `position` of the phone list is in hand: a row saved for it records it done.
    void in_hand(Py_ssize_t position) noexcept { in_hand_ = position; }
    // The number at `position` has ended with `outcome`, committed: in the journal, flushed to
    // disk. Whether the portal has answered the batch goes with it.
    [[nodiscard]] bool commit(Py_ssize_t position, const Outcome& outcome);
    // Whether a save of this run wrote a row: its result is no longer the header alone.
    bool saved_a_row() const noexcept { return saved_a_row_; }
    // Every number has ended: the numbers given up listed in a workbook beside the result, the
    // record's counts and its end saved, the journal removed. `phones` is the phone list.
    py::Finished finish(const std::vector<Ref>& phones);
    // Once finished: the whole batch's counts, and the workbook of the numbers given up (null
    // when none was).
    const Counts& totals() const noexcept { return totals_; }
    PyObject* given_up() const noexcept { return given_up_.get(); }
    // A new batch ended before its first number: the journal it made, if any, removed.
    void discard();

    // A save of the batch's workbook is about to be made: with a number in hand, the record it
    // writes says that number done.
    bool before_save(PyObject* workbook) override;

private:
    void close();
    void remove_journal();
    // Makes the journal at journal_, only where no file has its name, holds it, and writes its
    // header naming `batch`; what it made is removed again when a later step fails.
    enum class [[nodiscard]] Made { Made, Taken, Locked, Failed };  // Taken: FileExistsError set; Locked: BlockingIOError
    Made create_journal(PyObject* os, PyObject* batch, PyObject* res_path);
    // The journal read whole: each position's outcome, the last address the portal answered at,
    // the given-up workbook an earlier finish placed. Refused "journal not ours" when it is none.
    struct Read;
    Verdict read_journal(Read& out);
    // How the number at `position` ended, as `read` says or, where it has no line, as the record
    // does: the last number with a row may lack its line (a kill between the save and the line).
    Outcome::Kind ended_as(const Read& read, Py_ssize_t position) const;
    // The given-up workbook for the numbers `read` lists, or the one an earlier finish placed.
    bool list_given_up(const Read& read, const std::vector<Ref>& phones);

    Ref workbook_;  // while the record is kept
    Ref res_path_;
    Ref batch_;
    Ref journal_;  // the journal's path, once named
    Ref fd_;       // its descriptor, while held: the lock
    Py_ssize_t numbers_ = 0;
    Py_ssize_t in_hand_ = -1;
    Py_ssize_t saved_before_ = 0;  // the record's count of numbers done when this run took over
    bool saved_a_row_ = false;
    std::string portal_recorded_;  // the address the record names as the one the portal answered at
    bool earlier_ = false;          // the record is an earlier version's
    std::string answered_at_;       // where the portal answered the batch before this run
    Counts before_{};
    Counts totals_{};
    Ref given_up_;
};

}  // namespace ledger
