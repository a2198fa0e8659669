; A game-shaped test title of program 0's patches and render-callback pool, with an entry of its
; own. It lays the game's data out at the game's addresses, calls the hooked routines there and
; prints through the debug service what it then finds, in this order:
;   "extras: eax N"                          the extras routine (its own answer is 0)
;   "logo card C: word W"                    the boot-logo routine at cards 0, 1, 2, 3, then 0 again
;   "pool add: esp change X, head H, used U" an add to the full pool (X 0: only the return address
;                                            removed; H the head's offset in the pool)
;   "pool run: calls N, helpers H, esp change X"      a run over a list whose second node lies 40
;                                                     bytes into a node (H: the routine's helpers run)
;   "pool stdcall: calls N, helpers H, esp change X"  a run over a node whose callback removes its
;                                                     own argument, then a plain node
;   "pool alloc: the block lies before the pool by B"  an allocation whose routine returns pool - 16
;   "launch: choice N"                       the extras menu's start of the older game, twice
; The launch comes last: in a build with program 1 the routine's body asks the kernel to launch
; d:\ts1.xbe and the process starts again on program 1.
%include "game_layout.inc"
%include "title_entry.inc"

%define EXTRAS 0x000309B0                ; () -> eax: an extra is unlocked
%define LOGOS 0x000C0940                 ; (this in ecx): one step of the boot-logo sequence
%define LAUNCH_TS1 0x000B8080            ; the extras menu's start of the older game
%define POOL_ADD 0x00044830              ; (head word, callback, argument), the caller removes them
%define POOL_RUN 0x00044A20              ; (head word), stdcall
%define ALLOCATE 0x00230435              ; RtlAllocateHeap (heap, flags, size), stdcall
%define RUN_ENTER 0x002AC930             ; the run routine's helpers
%define RUN_NODE 0x002AC080
%define RUN_LEAVE 0x002AC9C0

%define POOL_CAPACITY 0x00419FB0
%define POOL_USED 0x00419FB4
%define POOL_BASE 0x00419FBC
%define EXTRAS_MENU 0x00474058
%define CARD_WORDS 0x00314D88            ; copied to end cards 0 and 1
%define CARD_WORD_LAST 0x00315150        ; copied to end card 2
%define NODES 4

section GT_RDATA
align 4
kernel_thunk:
imp_HalReturnToFirmware: dd 0x80000000 | 49
imp_LaunchDataPage:      dd 0x80000000 | 164
imp_MmAllocateContiguousMemory: dd 0x80000000 | 165
                         dd 0
global kernel_thunk

gt_text extras_text, "extras: eax "
gt_text card_text, "logo card "
gt_text word_text, ": word "
gt_text add_text, "pool add: esp change "
gt_text head_text, ", head "
gt_text used_text, ", used "
gt_text run_text, "pool run: calls "
gt_text stdcall_text, "pool stdcall: calls "
gt_text helpers_text, ", helpers "
gt_text esp_text, ", esp change "
gt_text alloc_text, "pool alloc: the block lies before the pool by "
gt_text choice_text, "launch: choice "
gt_text launch_path, "d:\ts1.xbe"
gt_text launch_message, "TESSARIN from the extras menu"

; The words the logo routine copies to end a card, at the game's addresses (no code address).
    times (CARD_WORDS - 0x0030C8A0) - ($ - $$) db 0
    dd 0x4C000001
    times (CARD_WORD_LAST - 0x0030C8A0) - ($ - $$) db 0
    dd 0x4C000002

section GT_DATA
align 4
esp_before:   dd 0
calls:        dd 0
helpers:      dd 0                        ; calls of the run routine's helpers
result:       dd 0
never:        dd 0                        ; never set: the direct calls below only have to be reached
list_head:    dd 0
logo:         times 0x1A4 db 0            ; the boot-logo sequence: +0x10 state, +0x34.. cards, +0x1A0 card
card_entries: times 3 * 0x100 db 0        ; per card: an entry whose +0x24 is the card object, whose +0x50 the timer
card_timers:  times 3 * 16 db 0           ; per card: the timer, whose +8 the copied word lands in
menu:         times 2008 db 0             ; the extras menu: +2004 the choice
align 16
pool:         times NODES * 80 db 0
; The game's data up to the extras menu pointer: the pool words and the menu pointer lie here.
    times (EXTRAS_MENU + 4 - 0x00340900) - ($ - $$) db 0

section GT_CODE
gt_title_entry
    cmp dword [never], 0
    je .title
    call RUN_ENTER
    call RUN_NODE
    call RUN_LEAVE
    call callback
    call callback_stdcall
.title:
    ; ---- the extras routine ----
    call EXTRAS
    mov ebx, eax
    mov edi, line
    mov esi, extras_text
    call put_text
    mov eax, ebx
    call put_number
    call print_line

    ; ---- the boot logos: card chains, then cards 0, 1, 2, 3 and 0 ----
    xor ebx, ebx
.chain:
    mov eax, ebx
    shl eax, 8
    add eax, card_entries
    mov [logo + 0x34 + ebx * 4], eax       ; the card's entry
    lea ecx, [eax + 0x80]
    mov [eax + 0x24], ecx                  ; its card object
    mov edx, ebx
    shl edx, 4
    add edx, card_timers
    mov [ecx + 0x50], edx                  ; the object's timer
    inc ebx
    cmp ebx, 3
    jb .chain
    mov ebx, 0
    call logo_step
    mov ebx, 1
    call logo_step
    mov ebx, 2
    call logo_step
    mov ebx, 3
    call logo_step
    mov ebx, 0
    call logo_step

    ; ---- the pool: 4 nodes, all in use ----
    mov dword [POOL_CAPACITY], NODES
    mov dword [POOL_USED], NODES
    mov dword [POOL_BASE], pool
    mov dword [list_head], pool
    mov [esp_before], esp
    push 7
    push callback
    push list_head
    call POOL_ADD
    mov ebx, esp
    sub ebx, [esp_before]
    add ebx, 12                            ; 0: only the return address was removed
    add esp, 12
    mov edi, line
    mov esi, add_text
    call put_text
    mov eax, ebx
    mov ecx, 8
    call put_hex
    mov esi, head_text
    call put_text
    mov eax, [list_head]
    sub eax, pool
    call put_number
    mov esi, used_text
    call put_text
    mov eax, [POOL_USED]
    call put_number
    call print_line

    ; A list whose second node points 40 bytes into node 2.
    mov dword [pool], callback
    mov dword [pool + 4], 1
    mov dword [pool + 8], pool + 2 * 80 + 40
    mov dword [pool + 2 * 80 + 40], callback
    mov dword [pool + 2 * 80 + 44], 2
    mov dword [pool + 2 * 80 + 48], 0
    mov esi, run_text
    call run_list
    ; A node whose callback removes its own argument, then a plain one.
    mov dword [pool], callback_stdcall
    mov dword [pool + 8], pool + 80
    mov dword [pool + 80], callback
    mov dword [pool + 84], 3
    mov dword [pool + 88], 0
    mov esi, stdcall_text
    call run_list

    ; An allocation whose routine returns a block 16 bytes before the pool.
    push 64
    push 0
    push 0x1000
    call ALLOCATE
    mov ebx, pool
    sub ebx, eax
    mov edi, line
    mov esi, alloc_text
    call put_text
    mov eax, ebx
    call put_number
    call print_line

    ; ---- the older game from the extras menu, twice ----
    mov dword [EXTRAS_MENU], menu
    call launch_choice
    call launch_choice

    pop edi
    pop esi
    pop ebx
    ret

; One step of the logo routine at card EBX: the card and the showing state written, the routine
; called with the sequence in ECX, and the word its timer then holds printed (0 when none came).
logo_step:
    mov [logo + 0x1A0], ebx
    mov dword [logo + 0x10], 2
    mov eax, ebx
    cmp eax, 3
    jae .call
    shl eax, 4
    mov dword [card_timers + eax + 8], 0
.call:
    mov ecx, logo
    call LOGOS
    mov edi, line
    mov esi, card_text
    call put_text
    mov eax, ebx
    call put_number
    mov esi, word_text
    call put_text
    xor eax, eax
    cmp ebx, 3
    jae .print
    mov eax, ebx
    shl eax, 4
    mov eax, [card_timers + eax + 8]
.print:
    mov ecx, 8
    call put_hex
    call print_line
    ret

; Runs the list at list_head and prints the text at ESI with the callbacks' count and the stack's
; change.
run_list:
    push esi
    mov dword [calls], 0
    mov dword [helpers], 0
    mov dword [list_head], pool
    mov [esp_before], esp
    push list_head
    call POOL_RUN
    mov ebx, esp
    sub ebx, [esp_before]                  ; 0: the routine removed its argument
    pop esi
    mov edi, line
    call put_text
    mov eax, [calls]
    call put_number
    mov esi, helpers_text
    call put_text
    mov eax, [helpers]
    call put_number
    mov esi, esp_text
    call put_text
    mov eax, ebx
    mov ecx, 8
    call put_hex
    call print_line
    ret

; Chooses the start of the older game and prints the choice the menu has afterwards.
launch_choice:
    mov dword [menu + 2004], -2
    call LAUNCH_TS1
    mov edi, line
    mov esi, choice_text
    call put_text
    mov eax, [menu + 2004]
    call put_number
    call print_line
    ret

; A render callback (cdecl) and one that removes its own argument.
callback:
    inc dword [calls]
    ret
callback_stdcall:
    inc dword [calls]
    ret 4

; ---- the bodies of the routines the title gives itself ----
gt_body_patch_extras_unlocked:
    xor eax, eax
    ret
gt_body_pool_hook_add_callback:            ; adding would put the new node at the head
    mov dword [list_head], 0x0BAD0001
    ret
gt_body_pool_hook_RtlAllocateHeap:
    mov eax, pool - 16
    ret 12
; The launch routine: with the start-the-older-game choice, a launch data page naming d:\ts1.xbe
; and a quick reboot.
gt_body_patch_launch_ts1:
    mov eax, [EXTRAS_MENU]
    cmp dword [eax + 2004], -2
    jne .back
    push ebx
    push esi
    push edi
    push 4096
    call [imp_MmAllocateContiguousMemory]
    mov ebx, eax
    mov dword [ebx], 2                     ; launch data type
    mov dword [ebx + 4], 0x4A4B0031        ; the title that wrote it
    lea edi, [ebx + 8]
    mov esi, launch_path
    call put_text
    mov byte [edi], 0
    lea edi, [ebx + 264]                   ; title data: a counted string at +256, its text at +264
    mov esi, launch_message
    call put_text
    mov eax, edi
    sub eax, ebx
    sub eax, 264
    mov [ebx + 256], ax
    mov [ebx + 258], ax
    mov ecx, [imp_LaunchDataPage]
    mov [ecx], ebx
    push 2                                 ; quick reboot
    call [imp_HalReturnToFirmware]
    pop edi
    pop esi
    pop ebx
.back:
    ret

%macro gt_prepare_patch_extras_unlocked 0
%endmacro
%macro gt_after_patch_extras_unlocked 0
%endmacro
%macro gt_prepare_pool_hook_add_callback 0
%endmacro
%macro gt_after_pool_hook_add_callback 0
%endmacro
%macro gt_prepare_pool_hook_RtlAllocateHeap 0
%endmacro
%macro gt_after_pool_hook_RtlAllocateHeap 0
%endmacro
%macro gt_prepare_patch_launch_ts1 0
%endmacro
%macro gt_after_patch_launch_ts1 0
%endmacro

%include "plain_routines.inc"

; The run routine's three helpers, at the game's addresses after the listed routines of the code
; section: the prologue and a node's set-up return, the epilogue returns from the run routine.
section GT_CODE
    gt_at 0x00011000, RUN_NODE
run_node:
    inc dword [helpers]
    ret
    gt_at 0x00011000, RUN_ENTER
run_enter:
    inc dword [helpers]
    ret
    gt_at 0x00011000, RUN_LEAVE
run_leave:
    inc dword [helpers]
    ret 4
