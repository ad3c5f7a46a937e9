// The numbers of a batch on their way through the pipeline: one at a time through the `get_res`
// the namespace binds, or, while the module runs with everything its load bound, a few looked up
// at once on threads of their own and committed in the input's order, the result's rows and record
// as a one-at-a-time batch would make them.
#pragma once

#include "batch/resume.hpp"
#include "common/ref.hpp"

namespace batch {

// How a batch goes through its numbers, as the settings say. False with ValueError naming the
// variable and its value when one is not valid.
struct Pace {
    int in_flight = 1;           // VORLEK_PARALLEL: how many numbers are looked up at once
    bool give_up_unusable = false;  // VORLEK_UNUSABLE=give-up: a record the pipeline cannot use
                                    // gives its number up, and the batch goes on
};
[[nodiscard]] bool read_pace(Pace& out);

// What the load bound, kept to tell later whether the module still runs with it. Called once
// the load has bound every name. False with an exception set.
[[nodiscard]] bool note_the_load(PyObject* module);

// Each number from `run.done` on handed over and committed, the bar told of each as it is.
// False with an exception set; what the run reports is what the result holds.
[[nodiscard]] bool go_through_numbers(PyObject* module, Run& run, PyObject* cookies, const Pace& pace);

}  // namespace batch
