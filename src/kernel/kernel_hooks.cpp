#include "kernel/kernel_hooks.h"

void (*return_to_firmware_hook)(uint32_t routine);
void (*path_observer_hook)(const char *guest_path);
