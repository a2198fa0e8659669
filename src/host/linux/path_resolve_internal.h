// The resolver's notes, by which the host layer's own creates, renames and deletes keep the
// listings of path_resolve.h current. Paths as the resolver produced them. Not for other layers.
#pragma once
#include <string>

#include "host/path_resolve.h"

void host_resolve_note_created(const std::string &path);  // a file or folder now exists at path
void host_resolve_note_removed(const std::string &path);  // path and everything below it are gone
void host_resolve_note_renamed(const std::string &from, const std::string &to);
