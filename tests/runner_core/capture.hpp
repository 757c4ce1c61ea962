// Captures what is written to file descriptor 2 (writeStderr writes there) in a
// temporary file, for comparing the runner's whole text.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace runner_core {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        if (saved_ >= 0 && file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { (void)finish(); }

    // Restores file descriptor 2 and returns everything written meanwhile.
    std::string finish() {
        std::string text;
        if (saved_ < 0) return text;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        if (file_ == nullptr) return text;
        std::rewind(file_);
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace runner_core
