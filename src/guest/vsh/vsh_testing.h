// Controls for tests of the interpreter's check; the runtime never calls these.
#pragma once
#include <cstdint>

void vsh_testing_set_check(bool on);        // overrides KVR_VSH_CHECK
void vsh_testing_corrupt_fast(bool on);     // makes the fast and four-lane paths give a wrong oD1.z
uint32_t vsh_testing_reports(int entry);    // mismatches counted: 0 vsh_run_vertex, 1 vsh_run_vertex4
void vsh_testing_reset_reports(void);
