// The shader pack made from the stand-in Lossless.dll, translated once per test process.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "framegen/shader_pack.h"
#include "support/standin_pack.h"

inline const ShaderMap &standin_shader_map() {
  static const ShaderMap map = [] {
    dxbc::Bytes dll = standin::dll();
    ShaderMap m;
    std::string error;
    if (!shader_pack_extract(dll.data(), dll.size(), m, error)) ADD_FAILURE() << error;
    return m;
  }();
  return map;
}
