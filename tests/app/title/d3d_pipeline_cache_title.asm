; The Direct3D picture title whose frame loop also draws the vertex program's triangle list in every
; frame, for about 15 s of real time: the program's draws see each stage of its own shaders being
; made (CPU vertices while its shader is pending, then the interpreter, then the pre-pass), and the
; driver's pipeline cache has its quiet seconds before the end.
%define PICTURE 1
%define PROGRAM_EACH_FRAME 1
%define LOOP_SWAPS 450
%include "d3d_title.asm"
