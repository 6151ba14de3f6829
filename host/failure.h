// Where a run of statements stopped: nowhere, when every statement ran, or
// at the source line of the statement that failed, whose exception is then
// pending. The line is the one that the traceback entry names.
#pragma once

namespace tolvane {

class [[nodiscard]] failure {
public:
    // Every statement ran.
    static const failure none;
    // The statement at `line` failed.
    static constexpr failure at(int line) noexcept { return failure(line); }

    constexpr explicit operator bool() const noexcept { return line_ != 0; }
    constexpr int line() const noexcept { return line_; }

private:
    constexpr explicit failure(int line) noexcept : line_(line) {}
    int line_;
};

inline constexpr failure failure::none = failure(0);

}  // namespace tolvane
