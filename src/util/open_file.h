// Opening files by paths of any length, and opening only regular files; the
// owner of a descriptor; reading and writing whole.
//
// Every read and write of a descriptor goes through the family at the end:
// each resumes after a short transfer and after EINTR, and a failure always
// leaves errno set (EIO where the system set none: a write that took
// nothing, an exact read that met the end of the file). None of them
// allocates or locks, so they may be called from a signal handler.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// open(2) for a path of any length: a path of PATH_MAX bytes or more is
// resolved piece by piece (each piece a run of whole components shorter
// than PATH_MAX, opened relative to the previous one), which resolves it
// exactly as the kernel would resolve it whole, links and ".." included.
// O_CLOEXEC is always added. The descriptor, or -1 with errno set.
int open_long_path(const char* path, int flags, mode_t mode = 0);

// stat(2) (follow true) or lstat(2), and mkdir(2), for paths of any length:
// a long path's directory is opened as open_long_path does and the last
// component is looked at or made relative to it. 0, or -1 with errno set.
int stat_long_path(const char* path, struct stat* status, bool follow);
int mkdir_long_path(const char* path, mode_t mode);

// Opens path for reading (access O_RDONLY) or update (O_RDWR) without ever
// blocking on a FIFO, and keeps it only when it is a regular file: 0 with
// *fd (blocking mode, close-on-exec) and, when status is not null, its
// status; otherwise an errno value: the open's own, EISDIR for a directory,
// ENXIO for a FIFO, socket or device. A caller that only reads a regular
// file, where the flag changes nothing, may keep the descriptor in
// non-blocking mode (blocking false) and save the calls that clear it.
int open_regular_file(const char* path, int access, int* fd, struct stat* status = nullptr,
                      bool blocking = true);
// The same for a name (a single component) in the directory open as dir_fd.
int open_regular_file_at(int dir_fd, const char* name, int access, int* fd, struct stat* status = nullptr,
                         bool blocking = true);

// The errno value that names a file of this kind where only a regular file
// will do: 0 for a regular file, EISDIR for a directory, ELOOP for a
// symbolic link, ENXIO for anything else.
int not_regular_error(mode_t mode);

// Owner of a file descriptor: closed on every path out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { close(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // 0, or the errno of a failed close.
    int close();

private:
    int fd_ = -1;
};

// pwrite(2) / pread(2) of exactly count bytes at offset. false with errno
// set (EIO for a write that took nothing, or a read that met the end of the
// file first).
bool write_all_at(int fd, const void* bytes, std::size_t count, uint64_t offset);
// pwritev(2) of every byte of the pieces, one after another from offset,
// resumed after short transfers and EINTR; the pieces may be modified.
bool write_pieces_at(int fd, struct iovec* pieces, std::size_t count, uint64_t offset);
bool read_all_at(int fd, void* bytes, std::size_t count, uint64_t offset);

// write(2) of exactly count bytes at the descriptor's position: false with
// errno set. *written, when given, is the count that did get written (all
// of it on success), for a caller that must report a partial write.
bool write_all(int fd, const void* bytes, std::size_t count, std::size_t* written = nullptr);

// read(2) / pread(2) of count bytes, or fewer only at the end of the file:
// the count read, or -1 with errno set.
int64_t read_up_to(int fd, void* bytes, std::size_t count);
int64_t read_up_to_at(int fd, void* bytes, std::size_t count, uint64_t offset);
