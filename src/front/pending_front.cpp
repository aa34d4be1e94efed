// Pending: messages and helpers.
#include <cstdio>
#include <cstdlib>

#include "front/program_general_usage.h"

void error_message(int status) {
    std::fflush(stdout);
    std::exit(status);
}
