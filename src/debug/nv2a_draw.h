// The reference renderer's vertex assembly and draw path: between a begin and an end method the
// executor collects indices, inline vertex words or immediate-mode vertices; the end turns them
// into triangles, through the vertex program and the full rasteriser when the transform mode
// selects it, else through the screen-space rasteriser when the positions are already pixels.
// Vertex reads are checked: guest arrays through guest ranges, inline ones against the 256 KB
// inline buffer.
#pragma once
#include <cstdint>

#include "debug/nv2a.h"

enum : uint32_t {
  NV2A_IMMEDIATE_FLOATS = 64,   // one immediate vertex: 16 attributes of 4 floats
  NV2A_DRAW_DUMPS_MAX = 8,      // frame-buffer dumps after draws
  NV2A_VTRACE_BATCH_STEP = 20000,
};

// The executor's draw methods, applied only while a primitive is open (begin/end always).
void xbox_Nv2aBeginEnd(uint32_t value);  // 0x17FC
void xbox_Nv2aIndexPair(uint32_t value);  // 0x1800
void xbox_Nv2aIndexRun(uint32_t value);   // 0x1810
void xbox_Nv2aInlineWord(uint32_t value); // 0x1818
bool xbox_Nv2aImmediateVertexData(uint32_t method, uint32_t value);  // false: not an immediate-mode method
void xbox_Nv2aEmitImmediateVertex(void);

bool xbox_Nv2aFetchAttribute(const Nv2aVertexArray &array, uint32_t index, float out[4]);
void xbox_Nv2aDrawImmediate(void);
void xbox_Nv2aDrawInlineArray(void);
void xbox_Nv2aDraw(void);
void xbox_Nv2aDrawBatch(void);
bool xbox_Nv2aIsScreenSpace(void);
const Nv2aVertexArray &xbox_Nv2aColourArray(void);
const Nv2aVertexArray &xbox_Nv2aTexcoordArray(void);
uint32_t xbox_Nv2aVertexColour(uint32_t index);
bool xbox_Nv2aTexelCoords(uint32_t index, float out[2]);
void xbox_Nv2aFixedTriangle(uint32_t i0, uint32_t i1, uint32_t i2, uint32_t colour);
void xbox_Nv2aProgramBatch(void);
bool xbox_Nv2aRunVertex(uint32_t index, Nv2aOutVertex *out);

// The triangles of a batch of `count` vertices by primitive type, as batch positions; at most
// `max` are written. The number of triangles.
uint32_t xbox_Nv2aPrimitiveTriangles(uint32_t primitive, uint32_t count, uint32_t (*out)[3], uint32_t max);
// The program path's output vertices of the last batch (NV2A_MAX_INDICES slots).
const Nv2aOutVertex *xbox_Nv2aProgramOutput(void);
void xbox_Nv2aDrawResetForTest(void);  // re-reads the draw path's switches
