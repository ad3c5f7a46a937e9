// A stopped batch taken up again: `main` under VORLEK_RESUME.
#pragma once

#include "common/ref.hpp"
#include "ledger/ledger.hpp"

#include <vector>

namespace batch {

// What a batch holds for its length, begun afresh or resumed.
struct Run {
    Ref res_path;
    Ref wk;
    std::vector<Ref> phones;
    Py_ssize_t done = 0;  // the numbers, from the first, done before this run
    bool fresh = false;   // the result is this run's own, and no number has been committed yet
    ledger::Ledger ledger;
};

// The result workbook of the batch to resume, as VORLEK_RESUME names it; empty, without an
// exception, when it is not set. ValueError when it is set to nothing.
bool resume_setting(Ref& out);

enum class [[nodiscard]] Reopened {
    Failed,    // an exception is set: a refusal the command reports by its id, or an error
    Finished,  // the batch finished before: its result is left alone
    Ready,     // `run` holds the batch, its journal held, the numbers to skip counted
};

// Every check is made before the agent is asked for anything: the result is one this user's batch
// made and no batch is writing it, and the input is the one that batch read, byte for byte.
Reopened reopen(PyObject* module, PyObject* res_path, Run& run);

}  // namespace batch
