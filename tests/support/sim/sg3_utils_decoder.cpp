#include "support/sim/sg3_utils_decoder.h"

#include <cstdio>

std::string decoder_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char chunk[4096];
        std::size_t count;
        while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            output.append(chunk, count);
        }
        ::pclose(pipe);
    }
    return output;
}

std::string sg_ses_decode(const std::filesystem::path& hex_file) {
    return decoder_output("sg_ses --all --status --inhex=" + hex_file.string());
}
