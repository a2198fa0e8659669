// The entry probes of the guest's Direct3D functions: one row per probe, shared by both programs.
//
// X(name, guest address, trace name, stack arguments): the probe d3d_probe_<name> hands the
// address, the trace name and the argument count to d3d_trace_call. Both programs pass program 0's
// addresses, so their trace lines read alike; unnamed functions trace as "?" and are named
// sub_<address>.
#pragma once
#include <cstdint>

#define D3D_PROBE_TABLE(X) \
  X(D3DDevice_GetGammaRamp, 0x2ADA70, "D3DDevice_GetGammaRamp", 1)                                                              \
  X(D3DDevice_GetTransform, 0x2ADBB0, "D3DDevice_GetTransform", 2)                                                              \
  X(D3DDevice_AddRef, 0x2ADC10, "D3DDevice_AddRef", 0)                                                                          \
  X(D3DDevice_Release, 0x2ADC30, "D3DDevice_Release", 0)                                                                        \
  X(D3DDevice_KickPushBuffer, 0x2ADC80, "D3DDevice_KickPushBuffer", 0)                                                          \
  X(D3DDevice_GetTile, 0x2ADCE0, "D3DDevice_GetTile", 2)                                                                        \
  X(D3DDevice_Reset, 0x2ADEA0, "D3DDevice_Reset", 1)                                                                            \
  X(sub_2ADFA0, 0x2ADFA0, "?", 1)                                                                                               \
  X(D3DDevice_GetDepthStencilSurface2, 0x2AE390, "D3DDevice_GetDepthStencilSurface2", 0)                                        \
  X(D3DDevice_GetTexture2, 0x2AE7E0, "D3DDevice_GetTexture2", 1)                                                                \
  X(D3DDevice_SetTile, 0x2AEB50, "D3DDevice_SetTile", 0)                                                                        \
  X(D3DDevice_PersistDisplay, 0x2AED00, "D3DDevice_PersistDisplay", 0)                                                          \
  X(D3DDevice_SetStipple, 0x2AEED0, "D3DDevice_SetStipple", 1)                                                                  \
  X(D3D_AllocContiguousMemory, 0x2AEF50, "D3D_AllocContiguousMemory", 2)                                                        \
  X(sub_2AEF70, 0x2AEF70, "?", 0)                                                                                               \
  X(D3DDevice_SetRenderState_PSTextureModes, 0x2AF6E0, "D3DDevice_SetRenderState_PSTextureModes", 1)                            \
  X(D3DDevice_SetRenderState_EdgeAntiAlias, 0x2AFA10, "D3DDevice_SetRenderState_EdgeAntiAlias", 1)                              \
  X(D3DDevice_SetRenderState_ShadowFunc, 0x2AFA50, "D3DDevice_SetRenderState_ShadowFunc", 1)                                    \
  X(D3DDevice_SetRenderState_FogColor, 0x2AFA90, "D3DDevice_SetRenderState_FogColor", 1)                                        \
  X(D3DDevice_SetRenderState_CullMode, 0x2AFAE0, "D3DDevice_SetRenderState_CullMode", 1)                                        \
  X(D3DDevice_SetRenderState_FrontFace, 0x2AFB50, "D3DDevice_SetRenderState_FrontFace", 0)                                      \
  X(D3DDevice_SetRenderState_NormalizeNormals, 0x2AFB90, "D3DDevice_SetRenderState_NormalizeNormals", 1)                        \
  X(D3DDevice_SetRenderState_TextureFactor, 0x2AFBD0, "D3DDevice_SetRenderState_TextureFactor", 1)                              \
  X(D3DDevice_SetRenderState_LineWidth, 0x2AFC30, "D3DDevice_SetRenderState_LineWidth", 1)                                      \
  X(D3DDevice_SetRenderState_Dxt1NoiseEnable, 0x2AFCA0, "D3DDevice_SetRenderState_Dxt1NoiseEnable", 1)                          \
  X(D3DDevice_SetRenderState_ZBias, 0x2AFD20, "D3DDevice_SetRenderState_ZBias", 1)                                              \
  X(D3DDevice_SetRenderState_LogicOp, 0x2AFDA0, "D3DDevice_SetRenderState_LogicOp", 1)                                          \
  X(D3DDevice_SetRenderState_FillMode, 0x2AFE00, "D3DDevice_SetRenderState_FillMode", 1)                                        \
  X(D3DDevice_SetRenderState_BackFillMode, 0x2AFE50, "D3DDevice_SetRenderState_BackFillMode", 1)                                \
  X(D3DDevice_SetRenderState_TwoSidedLighting, 0x2AFEB0, "D3DDevice_SetRenderState_TwoSidedLighting", 1)                        \
  X(D3DDevice_SetRenderState_VertexBlend, 0x2AFF20, "D3DDevice_SetRenderState_VertexBlend", 1)                                  \
  X(D3DDevice_SetTextureState_TexCoordIndex, 0x2AFF70, "D3DDevice_SetTextureState_TexCoordIndex", 2)                            \
  X(D3DDevice_SetTextureState_BumpEnv, 0x2B0080, "D3DDevice_SetTextureState_BumpEnv", 3)                                        \
  X(D3DDevice_SetTextureState_BorderColor, 0x2B00F0, "D3DDevice_SetTextureState_BorderColor", 2)                                \
  X(D3DDevice_SetTextureState_ColorKeyColor, 0x2B0130, "D3DDevice_SetTextureState_ColorKeyColor", 2)                            \
  X(D3DDevice_SetRenderState_ZEnable, 0x2B0B20, "D3DDevice_SetRenderState_ZEnable", 1)                                          \
  X(D3DDevice_SetRenderState_StencilEnable, 0x2B0BB0, "D3DDevice_SetRenderState_StencilEnable", 1)                              \
  X(D3DDevice_SetRenderState_StencilFail, 0x2B0C40, "D3DDevice_SetRenderState_StencilFail", 1)                                  \
  X(D3DDevice_SetRenderState_YuvEnable, 0x2B0CB0, "D3DDevice_SetRenderState_YuvEnable", 1)                                      \
  X(D3DDevice_SetRenderState_OcclusionCullEnable, 0x2B0CE0, "D3DDevice_SetRenderState_OcclusionCullEnable", 1)                  \
  X(D3DDevice_SetRenderState_StencilCullEnable, 0x2B0D50, "D3DDevice_SetRenderState_StencilCullEnable", 1)                      \
  X(D3DDevice_SetRenderState_RopZCmpAlwaysRead, 0x2B0DC0, "D3DDevice_SetRenderState_RopZCmpAlwaysRead", 1)                      \
  X(D3DDevice_SetRenderState_RopZRead, 0x2B0DE0, "D3DDevice_SetRenderState_RopZRead", 1)                                        \
  X(D3DDevice_SetRenderState_DoNotCullUncompressed, 0x2B0E00, "D3DDevice_SetRenderState_DoNotCullUncompressed", 1)              \
  X(D3DDevice_SetRenderState_MultiSampleMode, 0x2B0E20, "D3DDevice_SetRenderState_MultiSampleMode", 1)                          \
  X(D3DDevice_SetRenderState_MultiSampleRenderTargetMode, 0x2B0E60, "D3DDevice_SetRenderState_MultiSampleRenderTargetMode", 1)  \
  X(D3DDevice_SetRenderState_MultiSampleAntiAlias, 0x2B0EA0, "D3DDevice_SetRenderState_MultiSampleAntiAlias", 1)                \
  X(D3DDevice_SetRenderState_MultiSampleMask, 0x2B0F20, "D3DDevice_SetRenderState_MultiSampleMask", 1)                          \
  X(D3DDevice_SetRenderState_SampleAlpha, 0x2B0F70, "D3DDevice_SetRenderState_SampleAlpha", 1)                                  \
  X(D3DDevice_CreateTexture2, 0x2B0FC0, "D3DDevice_CreateTexture2", 7)                                                          \
  X(D3DBaseTexture_GetLevelCount, 0x2B1080, "D3DBaseTexture_GetLevelCount", 1)                                                  \
  X(sub_2B1090, 0x2B1090, "?", 0)                                                                                               \
  X(D3DTexture_GetSurfaceLevel2, 0x2B10A0, "D3DTexture_GetSurfaceLevel2", 2)                                                    \
  X(D3DTexture_LockRect, 0x2B10F0, "D3DTexture_LockRect", 5)                                                                    \
  X(D3DVolumeTexture_LockBox, 0x2B1120, "D3DVolumeTexture_LockBox", 0)                                                          \
  X(D3DDevice_SetVertexShaderConstant1, 0x2B1770, "D3DDevice_SetVertexShaderConstant1", 0)                                      \
  X(D3DDevice_SetVertexShaderConstant4, 0x2B17D0, "D3DDevice_SetVertexShaderConstant4", 0)                                      \
  X(D3DDevice_SetVertexShaderConstantNotInline, 0x2B1960, "D3DDevice_SetVertexShaderConstantNotInline", 1)                      \
  X(D3DDevice_SetShaderConstantMode, 0x2B1B10, "D3DDevice_SetShaderConstantMode", 1)                                            \
  X(D3DDevice_DeleteVertexShader, 0x2B1C50, "D3DDevice_DeleteVertexShader", 1)                                                  \
  X(D3DResource_AddRef, 0x2B2040, "D3DResource_AddRef", 1)                                                                      \
  X(D3DResource_Release, 0x2B2080, "D3DResource_Release", 1)                                                                    \
  X(D3DResource_GetType, 0x2B20D0, "D3DResource_GetType", 1)                                                                    \
  X(D3DResource_Register, 0x2B2160, "D3DResource_Register", 2)                                                                  \
  X(D3DDevice_BeginPush_4, 0x2B34A0, "D3DDevice_BeginPush_4", 1)                                                                \
  X(D3D_SetPushBufferSize, 0x2B34F0, "D3D_SetPushBufferSize", 2)                                                                \
  X(D3D_CreateStandAloneSurface, 0x2B6ED0, "D3D_CreateStandAloneSurface", 4)                                                    \
  X(D3DSurface_GetDesc, 0x2B6FF0, "D3DSurface_GetDesc", 2)                                                                      \
  X(D3DSurface_LockRect, 0x2B7010, "D3DSurface_LockRect", 4)                                                                    \
  X(D3DDevice_CreateIndexBuffer2, 0x2BB160, "D3DDevice_CreateIndexBuffer2", 1)                                                  \
  X(D3DDevice_CreateVertexBuffer2, 0x2BB1A0, "D3DDevice_CreateVertexBuffer2", 1)                                                \
  X(D3DVertexBuffer_Lock2, 0x2BB1F0, "D3DVertexBuffer_Lock2", 2)                                                                \
  X(sub_2BB240, 0x2BB240, "?", 1)                                                                                               \
  X(D3D_GetAdapterModeCount, 0x2BB250, "D3D_GetAdapterModeCount", 1)                                                            \
  X(D3D_EnumAdapterModes, 0x2BB2F0, "D3D_EnumAdapterModes", 3)                                                                  \
  X(D3D_GetDeviceCaps, 0x2BB450, "D3D_GetDeviceCaps", 3)                                                                        \
  X(D3D_CheckDeviceFormat, 0x2BB480, "D3D_CheckDeviceFormat", 6)                                                                \
  X(sub_2BB500, 0x2BB500, "?", 5)                                                                                               \
  X(D3DDevice_CreatePixelShader, 0x2BB560, "D3DDevice_CreatePixelShader", 2)                                                    \
  X(D3DDevice_DeletePixelShader, 0x2BB5B0, "D3DDevice_DeletePixelShader", 1)                                                   

#define D3D_PROBE_DECLARE(name, va, trace, args) \
  template <int Program>                        \
  void d3d_probe_##name(void);
D3D_PROBE_TABLE(D3D_PROBE_DECLARE)
#undef D3D_PROBE_DECLARE

struct D3dProbeRow {
  const char *name;   // the probe's function name, "d3d_probe_..."
  uint32_t va;        // the guest address passed (program 0's)
  const char *trace;  // the name in the trace line
  uint32_t args;      // 32-bit stack arguments shown
};
extern const D3dProbeRow d3d_probe_rows[];
extern const uint32_t d3d_probe_count;
