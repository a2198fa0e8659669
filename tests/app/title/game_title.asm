; A game-shaped test title: a routine at every hook and probe address of its program's lists, each
; called once directly and a selection of them also through a pointer and a tail jump, checked
; against the calling convention of the functions they stand for. game_title() builds it for
; either program from the generated includes of that program.
%include "game_layout.inc"
%include "game_title.inc"
%include "game_routines.inc"
