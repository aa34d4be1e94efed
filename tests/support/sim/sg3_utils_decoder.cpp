// SPDX-License-Identifier: BSD-2-Clause
#include "support/sim/sg3_utils_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

// Turns the answers of an emulated enclosure into text that sg_ses can decode. sim_write_ses_pages
// creates a state directory with one expander, loads it, asks its first unit for three diagnostic
// pages and stores them as hex; sg_ses_decode then passes such a file to the shell command. The
// command's exit status is not returned, so a caller judges a run by its text alone.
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

std::string sg_hex_text(const std::vector<std::vector<std::uint8_t>>& pages) {
    std::string text = "# generated pages\n";
    for (const auto& page : pages) {
        for (std::size_t i = 0; i < page.size(); ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, "%02x", page[i]);
            text += byte;
            // A line ends after 16 bytes or at the page's last byte: 20 bytes give lines of 16 and
            // 4, without a trailing blank.
            text += (i % 16 == 15 || i + 1 == page.size()) ? "\n" : " ";
        }
        text += "\n";
    }
    return text;
}

std::vector<std::uint8_t> sim_receive_diagnostic(emulated_unit& unit, std::uint8_t page) {
    // Bytes 3 and 4 hold the allocation length, 0x1000 = 4096, the same number as transfer_length
    // below.
    const std::vector<std::uint8_t> cdb = {0x1C, 0x01, page, 0x10, 0x00, 0x00};
    scsi_command_request request;
    request.cdb = cdb;
    request.direction = data_direction::in;
    request.transfer_length = 4096;
    auto result = emulated_unit_execute(unit, request);
    EXPECT_EQ(result.status, sam_status_good) << int(page);
    return result.data;
}

std::filesystem::path sim_write_ses_pages(const std::filesystem::path& directory,
                                          const sim_expander& expander) {
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(directory, enclosure);
    auto loaded = sim_load(directory);
    const auto hex_file = directory / "pages.hex";
    // Guards the indexing below; on this path pages.hex has not been written.
    if (loaded.enclosure.ports.size() != 1 || loaded.enclosure.ports[0].units.empty()) {
        ADD_FAILURE() << "the enclosure of " << directory << " has no unit";
        return hex_file;
    }
    auto& unit = loaded.enclosure.ports[0].units[0];
    // A braced list is evaluated left to right, so the pages are requested in this order. The
    // temporary stream closes at the end of the statement, before the path is returned.
    std::ofstream(hex_file) << sg_hex_text({sim_receive_diagnostic(unit, 0x01),
                                            sim_receive_diagnostic(unit, 0x02),
                                            sim_receive_diagnostic(unit, 0x07)});
    return hex_file;
}
