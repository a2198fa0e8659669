; The Direct3D picture title whose textured quad moves by QUAD_STEP pixels of the back buffer each
; frame of its loop, 32 frames right, then 32 left, and so on; with the GPU's checks on and, from
; its probe, the picture of one in-between presentation saved.
%define PICTURE 1
%define QUAD_STEP 8.0
%include "d3d_title.asm"
