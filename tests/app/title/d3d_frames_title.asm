; The Direct3D test title drawing forty frames, each ended by Swap, 50 ms apart.
%define FRAME_COUNT 40
%include "d3d_title.asm"
