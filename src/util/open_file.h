// Opening files by paths of any length, and opening only regular files.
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

// The errno value that names a file of this kind where only a regular file
// will do: 0 for a regular file, EISDIR for a directory, ELOOP for a
// symbolic link, ENXIO for anything else.
int not_regular_error(mode_t mode);

// pwrite(2) / pread(2) of exactly count bytes at offset, resumed after
// short transfers and EINTR. false with errno set (EIO for a write that
// took nothing, or a read that met the end of the file first).
bool write_all_at(int fd, const void* bytes, std::size_t count, uint64_t offset);
// pwritev(2) of every byte of the pieces, one after another from offset,
// resumed after short transfers and EINTR; the pieces may be modified.
bool write_pieces_at(int fd, struct iovec* pieces, std::size_t count, uint64_t offset);
bool read_all_at(int fd, void* bytes, std::size_t count, uint64_t offset);
