// SPDX-License-Identifier: BSD-2-Clause
// Runs sg3_utils' decoders on hex files, so tests can hold what the emulated enclosure answers
// against an independent reading of the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/emulated_expander.h"
#include "support/sim/sim_state.h"

// Standard output and error of a shell command; empty when it cannot be started.
std::string decoder_output(const std::string& command);

// What `sg_ses --all --status --inhex=FILE` prints for the diagnostic pages in a hex file.
std::string sg_ses_decode(const std::filesystem::path& hex_file);

// Pages in the hex form `sg_ses -HHHH` prints: 16 bytes a line, blank-separated.
std::string sg_hex_text(const std::vector<std::vector<std::uint8_t>>& pages);

// The diagnostic page a unit answers to RECEIVE DIAGNOSTIC RESULTS with allocation length 4096;
// fails the test unless the status is GOOD.
std::vector<std::uint8_t> sim_receive_diagnostic(emulated_unit& unit, std::uint8_t page);

// Creates an enclosure of the one expander in directory and writes the Configuration, Enclosure
// Status and Element Descriptor pages it answers to directory/pages.hex; returns that path.
std::filesystem::path sim_write_ses_pages(const std::filesystem::path& directory,
                                          const sim_expander& expander);
