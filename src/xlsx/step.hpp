// How a step of writing the format ended: done; declined, the workbook library's own save being
// the one to use (`why` says what cannot be written exactly); failed, with an exception set.
#pragma once

namespace xlsx {

struct [[nodiscard]] Step {
    enum Kind { Done, Declined, Failed };
    Kind kind;
    const char* why = nullptr;

    static Step done() { return {Done}; }
    static Step declined(const char* why) { return {Declined, why}; }
    static Step failed() { return {Failed}; }
};

}  // namespace xlsx
