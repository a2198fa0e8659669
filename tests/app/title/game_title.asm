; A game-shaped test title: a routine at every hook and probe address of its program's lists, each
; called once directly and a selection of them also through a pointer and a tail jump, checked
; against the calling convention of the functions they stand for. game_title() builds it for
; either program from the generated includes of that program.
%include "game_layout.inc"
%include "game_title.inc"

%ifdef GT_INDEX_ts1_frame_limiter
; Program 1's frame limiter replaces its function and takes the number of vblanks a frame lasts
; (the caller removes it): 0 returns at once with the game's vblank counter in EAX.
%macro gt_prepare_ts1_frame_limiter 0
    push 0
%endmacro
%macro gt_after_ts1_frame_limiter 0
    cmp eax, [0x0098D6C0]
    je %%kept
    mov ecx, GT_FAIL_EAX
    call gt_note
%%kept:
%endmacro
section GT_CODE
gt_body_ts1_frame_limiter:
    inc dword [gt_counters + 4 * GT_INDEX_ts1_frame_limiter]
    ret
%endif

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
