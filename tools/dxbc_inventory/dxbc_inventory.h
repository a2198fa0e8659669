// What a DXBC shader-model-5 program declares and which instructions it uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The program of the container's SHEX (or SHDR) chunk: one line per declaration in program order,
// then one line per instruction name with its count, most used first. Names a fault in the
// container or the token stream in a line beginning "error:".
std::string dxbc_inventory(const uint8_t *bytes, size_t size);
