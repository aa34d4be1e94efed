// Runs sg3_utils' decoders on hex files, so tests can hold what the emulated enclosure answers
// against an independent reading of the same bytes.
#pragma once

#include <filesystem>
#include <string>

// Standard output and error of a shell command; empty when it cannot be started.
std::string decoder_output(const std::string& command);

// What `sg_ses --all --status --inhex=FILE` prints for the diagnostic pages in a hex file.
std::string sg_ses_decode(const std::filesystem::path& hex_file);
