// SPDX-License-Identifier: BSD-2-Clause
// The mirvos-sim backend beyond the platform operations: tests start over with another state
// directory. The enclosure is otherwise loaded once per process, on first use.
#pragma once

// Forgets the loaded enclosure; the next operation loads the state directory again.
void emulated_platform_forget_state();
