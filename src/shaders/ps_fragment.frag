#version 450
#extension GL_GOOGLE_include_directive : require
// The fragment interpreter of register-combiner pixel shaders.
#define PIXEL_SHADER
#include "fragment.glsl"
