// Stand-ins for the `d3d_` hooks and probes, and program 1's frame limiter, of the programs' lists
// that are not built yet.
//
// One row per name: X(name, program-0 address, program-1 address[, argument bytes]), an address of
// 0 where that program's list has no entry. A hook runs its hooked translation, or returns with
// EAX 0 and its argument bytes popped; a probe does nothing. Building the real one deletes its row
// here, defines the template and instantiates it for programs 0 and 1 in its own file, and adds
// the name to the built names of the stand-ins test (tests/app/stand_ins_test.cpp).
#pragma once
#include <cstdint>

#include "guest/stand_in.h"

#define D3D_STAND_IN_HOOKS(X) \
  X(d3d_hook_LightEnable, 0x2AE6F0, 0x219FC0, 8)                         \

#define D3D_STAND_IN_PROBES(X) \
  X(d3d_probe_D3DDevice_GetGammaRamp, 0x2ADA70, 0x219350)                               \
  X(d3d_probe_D3DDevice_GetTransform, 0x2ADBB0, 0x219490)                               \
  X(d3d_probe_D3DDevice_AddRef, 0x2ADC10, 0x2194F0)                                     \
  X(d3d_probe_D3DDevice_Release, 0x2ADC30, 0x219510)                                    \
  X(d3d_probe_D3DDevice_KickPushBuffer, 0x2ADC80, 0x000000)                             \
  X(d3d_probe_D3DDevice_GetTile, 0x2ADCE0, 0x2195B0)                                    \
  X(d3d_probe_D3DDevice_Reset, 0x2ADEA0, 0x219770)                                      \
  X(d3d_probe_sub_2ADFA0, 0x2ADFA0, 0x219870)                                           \
  X(d3d_probe_D3DDevice_GetDepthStencilSurface2, 0x2AE390, 0x219C60)                    \
  X(d3d_probe_D3DDevice_GetTexture2, 0x2AE7E0, 0x21A0B0)                                \
  X(d3d_probe_D3DDevice_SetTile, 0x2AEB50, 0x21A420)                                    \
  X(d3d_probe_D3DDevice_PersistDisplay, 0x2AED00, 0x21A5D0)                             \
  X(d3d_probe_D3DDevice_SetStipple, 0x2AEED0, 0x000000)                                 \
  X(d3d_probe_D3D_AllocContiguousMemory, 0x2AEF50, 0x226DA0)                            \
  X(d3d_probe_sub_2AEF70, 0x2AEF70, 0x226DC0)                                           \
  X(d3d_probe_D3DDevice_SetRenderState_PSTextureModes, 0x2AF6E0, 0x21A7D0)              \
  X(d3d_probe_D3DDevice_SetRenderState_EdgeAntiAlias, 0x2AFA10, 0x21AB00)               \
  X(d3d_probe_D3DDevice_SetRenderState_ShadowFunc, 0x2AFA50, 0x21AB40)                  \
  X(d3d_probe_D3DDevice_SetRenderState_FogColor, 0x2AFA90, 0x21AB80)                    \
  X(d3d_probe_D3DDevice_SetRenderState_CullMode, 0x2AFAE0, 0x21ABD0)                    \
  X(d3d_probe_D3DDevice_SetRenderState_FrontFace, 0x2AFB50, 0x21AC40)                   \
  X(d3d_probe_D3DDevice_SetRenderState_NormalizeNormals, 0x2AFB90, 0x21AC80)            \
  X(d3d_probe_D3DDevice_SetRenderState_TextureFactor, 0x2AFBD0, 0x21ACC0)               \
  X(d3d_probe_D3DDevice_SetRenderState_LineWidth, 0x2AFC30, 0x21AD20)                   \
  X(d3d_probe_D3DDevice_SetRenderState_Dxt1NoiseEnable, 0x2AFCA0, 0x21AD90)             \
  X(d3d_probe_D3DDevice_SetRenderState_ZBias, 0x2AFD20, 0x21AE10)                       \
  X(d3d_probe_D3DDevice_SetRenderState_LogicOp, 0x2AFDA0, 0x21AE90)                     \
  X(d3d_probe_D3DDevice_SetRenderState_FillMode, 0x2AFE00, 0x21AEF0)                    \
  X(d3d_probe_D3DDevice_SetRenderState_BackFillMode, 0x2AFE50, 0x21AF40)                \
  X(d3d_probe_D3DDevice_SetRenderState_TwoSidedLighting, 0x2AFEB0, 0x21AFA0)            \
  X(d3d_probe_D3DDevice_SetRenderState_VertexBlend, 0x2AFF20, 0x21B010)                 \
  X(d3d_probe_D3DDevice_SetTextureState_TexCoordIndex, 0x2AFF70, 0x21B060)              \
  X(d3d_probe_D3DDevice_SetTextureState_BumpEnv, 0x2B0080, 0x21B170)                    \
  X(d3d_probe_D3DDevice_SetTextureState_BorderColor, 0x2B00F0, 0x21B1E0)                \
  X(d3d_probe_D3DDevice_SetTextureState_ColorKeyColor, 0x2B0130, 0x21B220)              \
  X(d3d_probe_D3DDevice_SetRenderState_ZEnable, 0x2B0B20, 0x21BC10)                     \
  X(d3d_probe_D3DDevice_SetRenderState_StencilEnable, 0x2B0BB0, 0x21BCA0)               \
  X(d3d_probe_D3DDevice_SetRenderState_StencilFail, 0x2B0C40, 0x21BD30)                 \
  X(d3d_probe_D3DDevice_SetRenderState_YuvEnable, 0x2B0CB0, 0x21BDA0)                   \
  X(d3d_probe_D3DDevice_SetRenderState_OcclusionCullEnable, 0x2B0CE0, 0x21BDD0)         \
  X(d3d_probe_D3DDevice_SetRenderState_StencilCullEnable, 0x2B0D50, 0x21BE40)           \
  X(d3d_probe_D3DDevice_SetRenderState_RopZCmpAlwaysRead, 0x2B0DC0, 0x21BEB0)           \
  X(d3d_probe_D3DDevice_SetRenderState_RopZRead, 0x2B0DE0, 0x21BED0)                    \
  X(d3d_probe_D3DDevice_SetRenderState_DoNotCullUncompressed, 0x2B0E00, 0x21BEF0)       \
  X(d3d_probe_D3DDevice_SetRenderState_MultiSampleMode, 0x2B0E20, 0x21BF10)             \
  X(d3d_probe_D3DDevice_SetRenderState_MultiSampleRenderTargetMode, 0x2B0E60, 0x21BF50) \
  X(d3d_probe_D3DDevice_SetRenderState_MultiSampleAntiAlias, 0x2B0EA0, 0x21BF90)        \
  X(d3d_probe_D3DDevice_SetRenderState_MultiSampleMask, 0x2B0F20, 0x21C010)             \
  X(d3d_probe_D3DDevice_SetRenderState_SampleAlpha, 0x2B0F70, 0x21C060)                 \
  X(d3d_probe_D3DDevice_CreateTexture2, 0x2B0FC0, 0x226840)                             \
  X(d3d_probe_D3DBaseTexture_GetLevelCount, 0x2B1080, 0x000000)                         \
  X(d3d_probe_sub_2B1090, 0x2B1090, 0x226900)                                           \
  X(d3d_probe_D3DTexture_GetSurfaceLevel2, 0x2B10A0, 0x226910)                          \
  X(d3d_probe_D3DTexture_LockRect, 0x2B10F0, 0x226960)                                  \
  X(d3d_probe_D3DVolumeTexture_LockBox, 0x2B1120, 0x226990)                             \
  X(d3d_probe_D3DDevice_SetVertexShaderConstant1, 0x2B1770, 0x21C7D0)                   \
  X(d3d_probe_D3DDevice_SetVertexShaderConstant4, 0x2B17D0, 0x21C830)                   \
  X(d3d_probe_D3DDevice_SetVertexShaderConstantNotInline, 0x2B1960, 0x21C9C0)           \
  X(d3d_probe_D3DDevice_SetShaderConstantMode, 0x2B1B10, 0x21CB70)                      \
  X(d3d_probe_D3DDevice_DeleteVertexShader, 0x2B1C50, 0x21CCB0)                         \
  X(d3d_probe_D3DResource_AddRef, 0x2B2040, 0x21F380)                                   \
  X(d3d_probe_D3DResource_Release, 0x2B2080, 0x21F3C0)                                  \
  X(d3d_probe_D3DResource_GetType, 0x2B20D0, 0x21F410)                                  \
  X(d3d_probe_D3DResource_Register, 0x2B2160, 0x21F4A0)                                 \
  X(d3d_probe_D3DDevice_BeginPush_4, 0x2B34A0, 0x21E0F0)                                \
  X(d3d_probe_D3D_SetPushBufferSize, 0x2B34F0, 0x21E140)                                \
  X(d3d_probe_D3D_CreateStandAloneSurface, 0x2B6ED0, 0x221E50)                          \
  X(d3d_probe_D3DSurface_GetDesc, 0x2B6FF0, 0x221F70)                                   \
  X(d3d_probe_D3DSurface_LockRect, 0x2B7010, 0x221F90)                                  \
  X(d3d_probe_D3DDevice_CreateIndexBuffer2, 0x2BB160, 0x2269A0)                         \
  X(d3d_probe_D3DDevice_CreateVertexBuffer2, 0x2BB1A0, 0x2269E0)                        \
  X(d3d_probe_D3DVertexBuffer_Lock2, 0x2BB1F0, 0x226A30)                                \
  X(d3d_probe_sub_2BB240, 0x2BB240, 0x226A80)                                           \
  X(d3d_probe_D3D_GetAdapterModeCount, 0x2BB250, 0x226A90)                              \
  X(d3d_probe_D3D_EnumAdapterModes, 0x2BB2F0, 0x226B30)                                 \
  X(d3d_probe_D3D_GetDeviceCaps, 0x2BB450, 0x226C90)                                    \
  X(d3d_probe_D3D_CheckDeviceFormat, 0x2BB480, 0x226CC0)                                \
  X(d3d_probe_sub_2BB500, 0x2BB500, 0x226D40)                                           \
  X(d3d_probe_D3DDevice_CreatePixelShader, 0x2BB560, 0x226DD0)                          \
  X(d3d_probe_D3DDevice_DeletePixelShader, 0x2BB5B0, 0x226E20)                          \

STAND_IN_LAYER_DECLARE(D3D_STAND_IN_HOOKS, D3D_STAND_IN_PROBES, d3d)
