// The system's file and folder dialogs, through zenity or else kdialog found on PATH. The tool is
// started with an argument list (no shell sees the title, the filters or a path) and its answer
// is read on a thread of its own, which then calls the callback.
#pragma once

struct HostDialogFilter {
  const char *name;     // "Xbox disc images"
  const char *pattern;  // extensions separated by ";" ("iso;xiso"), or "*"
};

// The answer, on the dialog's thread (or on the caller's when no dialog could be started): paths
// null when the dialog failed (reason says why), count 0 when nothing was chosen (cancelled, an
// empty answer, or no dialog tool installed, which the log says).
typedef void (*HostDialogCallback)(void *user, const char *const *paths, int count, const char *reason);

void host_dialog_open_file(const char *title, const HostDialogFilter *filters, int filter_count,
                           HostDialogCallback callback, void *user);
void host_dialog_open_folder(const char *title, HostDialogCallback callback, void *user);

// The dialog tool found on PATH ("zenity", "kdialog"), with its full path in out; null when none.
const char *host_dialog_tool(char *out, unsigned size);
