#version 450
#extension GL_GOOGLE_include_directive : require
// The fragment interpreter of the fixed-function texture stages.
#include "fragment.glsl"
