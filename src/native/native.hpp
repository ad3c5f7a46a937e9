// The result workbook written into its new file: natively where that is exactly right, through
// the workbook's own save otherwise.
#pragma once

#include "common/ref.hpp"

#include <memory>

namespace native {

// One save through the native writer. `prepare` looks at the workbook and, when the writer can
// write what the library's own save would (byte for byte in every part a reader reads), makes
// the file's contents ready; `write` then puts them into a new, empty file the caller opened for
// writing, and flushes and renames afterwards.
class NativeSave {
public:
    NativeSave();
    ~NativeSave();
    NativeSave(const NativeSave&) = delete;
    NativeSave& operator=(const NativeSave&) = delete;

    // Whether the writer writes `workbook`, or the workbook's own save must (`reason()` says why).
    enum class [[nodiscard]] Ready { Failed, Library, Native };
    Ready prepare(PyObject* workbook);
    const char* reason() const noexcept;
    // False with an exception set.
    [[nodiscard]] bool write(int fd);
    // The DEBUG record of this save, once the file is written: natively, or (after a `prepare`
    // that gave Library) by the workbook's own save.
    [[nodiscard]] bool record();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace native
