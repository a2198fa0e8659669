// Guest 8-bit text and host text: the guest's narrow text is Windows-1252 (the host's default
// narrow code page in the title's world), host text is UTF-8.
#pragma once
#include <string>
#include <string_view>

// ---- conversions ----
void xbox_GuestTextToHost(std::string_view guest, std::string *host);  // appends the UTF-8 form
// The Windows-1252 form of host text; characters it has no byte for, and bytes that are not
// UTF-8, become '?'.
std::string xbox_HostTextToGuest(std::string_view host);
