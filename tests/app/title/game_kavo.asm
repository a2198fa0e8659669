; The game-shaped test title of program 0 (default.xbe): a routine at every hook and probe address of
; its lists, each called once directly and a selection of them also through a pointer and a tail
; jump, checked against the calling convention of the functions they stand for.
%include "game_layout.inc"
%include "game_title.inc"
%include "game_routines.inc"
