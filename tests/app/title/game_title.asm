; A game-shaped test title: a routine at every hook and probe address of its program's lists, each
; called once directly and a selection of them also through a pointer and a tail jump, checked
; against the calling convention of the functions they stand for. game_title() builds it for
; either program from the generated includes of that program.
%include "game_layout.inc"
%include "game_title.inc"
%include "game_routines.inc"

%ifdef GT_INDEX_pool_hook_run_callbacks
; Program 0's render-callback run routine's helpers, at the game's addresses after the listed
; routines of the code section: the prologue, a node's set-up and the epilogue, which returns from
; the run routine (one stack argument).
section GT_CODE
    gt_at 0x00011000, 0x002AC080
    inc dword [gt_pool_helper_runs]
    ret
    gt_at 0x00011000, 0x002AC930
    inc dword [gt_pool_helper_runs]
    ret
    gt_at 0x00011000, 0x002AC9C0
    inc dword [gt_pool_helper_runs]
    ret 4
section GT_DATA
gt_pool_helper_runs: dd 0
%endif
