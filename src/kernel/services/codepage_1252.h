// Windows-1252, the narrow code page guest 8-bit text is converted with.
#pragma once
#include <cstdint>

// ---- conversion ----
uint16_t xbox_Cp1252ToWide(uint8_t byte);     // the UTF-16 character of one byte (0x81, 0x8D ... map to themselves)
uint8_t xbox_Cp1252FromWide(uint16_t wide);   // the byte of one character; '?' when the code page has none
