; The Direct3D picture title whose frame loop also draws the vertex program's triangle list, and
; which draws nothing before its loop, for about 15 s of real time: every draw is drawn in every
; frame, so the first run's draws go through each stage of their own shaders being made (the
; program on CPU vertices while its shaders are made, then on the pre-pass; the fragment setups on
; the interpreter, then on their own shaders), and the driver's pipeline cache has its quiet
; seconds before the end.
%define PICTURE 1
%define PROGRAM_EACH_FRAME 1
%define LOOP_SWAPS 450
%include "d3d_title.asm"
