; The Direct3D test title whose frame loop draws a frame before each Swap: a clear, a textured quad
; and a lit triangle, in real time, with the GPU's checks on.
%define PICTURE 1
%include "d3d_title.asm"
