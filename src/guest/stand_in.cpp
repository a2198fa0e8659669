// Stand-ins: the return of a hook whose function has no hooked translation.
#include "guest/stand_in.h"

#include "guest/report.h"

void stand_in_return(const StandInHook *row, std::atomic<uint8_t> *reported, StandInLog log) {
  if (report_once(reported) && log) log(row->name);
  GuestState &g = guest_state();
  g.eax = 0;
  g.esp += 4 + (uint32_t)(row->arg_bytes > 0 ? row->arg_bytes : 0);
}
