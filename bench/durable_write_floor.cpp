// SPDX-License-Identifier: BSD-2-Clause
// The floor a firmware download on the emulated enclosure is measured against: one process that
// does what the download must do to the state directory and no more. It reads the firmware
// file, and for each region copies it in pieces into the region's bytes, reads them back in
// pieces against the file, and replaces the region's file durably (temporary file, write, sync,
// rename, sync of the folder).
//
//   bench_durable_write_floor FIRMWARE-FILE DIRECTORY [REGIONS] [PIECE-SIZE]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool write_durably(const std::string& path, const std::vector<unsigned char>& bytes) {
    const std::string temporary = path + ".tmp";
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(out, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(out);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(out) != 0 || ::close(out) != 0 || std::rename(temporary.c_str(), path.c_str())) {
        return false;
    }
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY);
    if (dir < 0) {
        return false;
    }
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    return synced;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FIRMWARE-FILE DIRECTORY [REGIONS] [PIECE-SIZE]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
    const int regions = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::size_t piece = argc > 4 ? std::strtoul(argv[4], nullptr, 0) : 16384;
    if (!in || file.empty() || piece == 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    for (int region = 0; region < regions; ++region) {
        std::vector<unsigned char> bytes(file.size());
        for (std::size_t at = 0; at < file.size(); at += piece) {
            const std::size_t n = std::min(piece, file.size() - at);
            std::memcpy(bytes.data() + at, file.data() + at, n);
        }
        std::vector<unsigned char> back(piece);
        for (std::size_t at = 0; at < file.size(); at += piece) {
            const std::size_t n = std::min(piece, file.size() - at);
            std::memcpy(back.data(), bytes.data() + at, n);
            if (std::memcmp(back.data(), file.data() + at, n) != 0) {
                return 1;
            }
        }
        const std::string path =
            std::string(argv[2]) + "/region-" + std::to_string(region) + ".bin";
        if (!write_durably(path, bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
