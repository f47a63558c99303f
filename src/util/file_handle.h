// RAII owner of a stdio stream: the stream is closed on every path out.
// Callers that must see the result of the close (a write-back error) call
// close() themselves.
#pragma once

#include <cstdio>
#include <utility>

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(std::FILE* stream) : stream_(stream) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other) {
            close();
            stream_ = std::exchange(other.stream_, nullptr);
        }
        return *this;
    }
    ~FileHandle() { close(); }

    std::FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }

    // Closes the stream; returns 0, or EOF when the close reported an error.
    // The member is cleared before fclose, so no path can reach the freed
    // stream through it again, not even the destructor after an explicit
    // close().
    int close()
    {
        std::FILE* stream = std::exchange(stream_, nullptr);
        return stream != nullptr ? std::fclose(stream) : 0;
    }

    // Gives up ownership without closing.
    std::FILE* release() { return std::exchange(stream_, nullptr); }

private:
    std::FILE* stream_ = nullptr;
};
