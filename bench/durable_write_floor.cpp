// SPDX-License-Identifier: BSD-2-Clause
// The floor a firmware download on the emulated enclosure is measured against: only the durable
// work that any download of the file into the state directory must do, in plain POSIX calls. It
// reads the firmware file with one read, then for each region writes its bytes to a temporary
// file with one write, syncs it and renames it into place, and last syncs the folder.
//
//   bench_durable_write_floor FIRMWARE-FILE DIRECTORY [REGIONS] [PIECE-SIZE]
//
// PIECE-SIZE is accepted for the command lines written for the earlier floor, which copied the
// file in pieces; this one has no pieces and ignores it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The whole file, with one read (a regular file gives all it holds at once). Returns the size,
// or -1.
ssize_t read_file(const char* path, std::unique_ptr<char[]>& bytes) {
    const int in = ::open(path, O_RDONLY);
    if (in < 0) {
        return -1;
    }
    struct stat status {};
    ssize_t got = -1;
    if (::fstat(in, &status) == 0 && status.st_size > 0) {
        bytes = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(status.st_size));
        got = ::read(in, bytes.get(), static_cast<std::size_t>(status.st_size));
        if (got != status.st_size) {
            got = -1;
        }
    }
    ::close(in);
    return got;
}

bool write_region(const char* directory, int region, const char* bytes, ssize_t size) {
    char path[4096], temporary[sizeof path + 4];
    const int length = std::snprintf(path, sizeof path, "%s/region-%d.bin", directory, region);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return false;
    }
    std::snprintf(temporary, sizeof temporary, "%s.tmp", path);
    const int out = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        return false;
    }
    const bool written = ::write(out, bytes, static_cast<std::size_t>(size)) == size;
    const bool synced = written && ::fsync(out) == 0;
    return ::close(out) == 0 && synced && ::rename(temporary, path) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FIRMWARE-FILE DIRECTORY [REGIONS] [PIECE-SIZE]\n", argv[0]);
        return 2;
    }
    std::unique_ptr<char[]> file;
    const ssize_t size = read_file(argv[1], file);
    if (size <= 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const int regions = argc > 3 ? std::atoi(argv[3]) : 3;
    for (int region = 0; region < regions; ++region) {
        if (!write_region(argv[2], region, file.get(), size)) {
            std::fprintf(stderr, "cannot write region %d into %s\n", region, argv[2]);
            return 1;
        }
    }
    const int folder = ::open(argv[2], O_RDONLY | O_DIRECTORY);
    if (folder < 0 || ::fsync(folder) != 0) {
        std::fprintf(stderr, "cannot sync %s\n", argv[2]);
        return 1;
    }
    ::close(folder);
    return 0;
}
