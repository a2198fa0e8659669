// The per-thread guest block: every thread starts from the record's initial values.
#include "guest/guest_state.h"

constinit thread_local GuestThreadBlock guest_thread;
