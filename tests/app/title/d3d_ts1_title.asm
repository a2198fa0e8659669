; A game-shaped Direct3D test title of program 1 with an entry of its own. First it calls
; clock_setup, whose probe puts the Direct3D layer on a clock that only the layer's sleeps move.
; It creates the device at the game's address (presentation interval word 0x12, kept as 2), stores
; a vblank callback in the device that counts its calls and advances the game's vblank counter,
; waits for three vblanks through the library's vblank wait and runs 301 Swaps. Then it calls the
; game's frame limiter with two vblanks a frame (and removes the argument itself): EAX and the
; game's last-frame count must both be the counter. With a callback that never advances the
; counter it calls the limiter twice more, which must give up each time. It prints its verdict and
; the callback count through the debug service.
%include "game_layout.inc"
%include "d3d_device.inc"

%define D3D_CREATE_DEVICE 0x0021E160     ; (adapter, type, window, flags, parameters, out device)
%define D3D_DEVICE_POINTER 0x00228F78    ; the library's device pointer
%define D3D_BLOCK_UNTIL_VBLANK 0x00219580 ; ()
%define D3D_SWAP 0x00225F40              ; (flags)
%define FRAME_LIMITER 0x00124437         ; (vblanks a frame lasts), the caller removes it
; The game's own data the frame limiter reads, in RAM above this small image (the game's image
; reaches there).
%define VBLANK_COUNTER 0x0098D6C0        ; the game's vblank counter
%define LAST_FRAME_COUNT 0x0092D4A4      ; the game's last-frame count
%define DEVICE_BACK_BUFFERS 8640
%define DEVICE_VBLANK_CALLBACK 9552
%define LOOP_SWAPS 301

section GT_CODE
; At the start of the code section (0x11000): the test's probe list names this address.
global clock_setup
clock_setup:
    ret

%include "title_entry.inc"

section GT_RDATA
align 4
kernel_thunk:
imp_HalReturnToFirmware: dd 0x80000000 | 49
                         dd 0
global kernel_thunk

pass_text:   db "d3d ts1 title: frame limiter kept the counter; vblank callbacks ", 0
eax_text:    db "d3d ts1 title: frame limiter FAILED: EAX is not the counter", 0
kept_text:   db "d3d ts1 title: frame limiter FAILED: the last-frame count is not the counter", 0
count_text:  db "d3d ts1 title: frame limiter FAILED: the counter moved with no callback advancing it", 0

section GT_DATA
align 4
callbacks:    dd 0                         ; calls of vblank_callback
passed:       dd 0
returned:     dd 0                         ; the out-device argument
parameters:   times 64 db 0                ; the presentation block
surfaces:     times 3 * 20 db 0            ; the device's back buffers
device:       times 9600 db 0

section GT_CODE
gt_title_entry
    push ebp
    call clock_setup
    d3d_presentation_block
    push returned
    push parameters
    push 0x40                              ; behaviour flags
    push 0                                 ; no focus window
    push 1                                 ; hardware device
    push 0                                 ; adapter
    call D3D_CREATE_DEVICE

    mov eax, [D3D_DEVICE_POINTER]
    mov dword [eax + DEVICE_VBLANK_CALLBACK], vblank_callback
    call D3D_BLOCK_UNTIL_VBLANK
    call D3D_BLOCK_UNTIL_VBLANK
    call D3D_BLOCK_UNTIL_VBLANK
    mov ebx, LOOP_SWAPS
.swap:
    push 0
    call D3D_SWAP
    dec ebx
    jnz .swap

    ; The last frame ended at the current count: the limiter waits two vblanks.
    mov eax, [VBLANK_COUNTER]
    mov [LAST_FRAME_COUNT], eax
    push 2
    call FRAME_LIMITER
    add esp, 4
    mov esi, eax_text
    cmp eax, [VBLANK_COUNTER]
    jne .verdict
    mov esi, kept_text
    cmp eax, [LAST_FRAME_COUNT]
    jne .verdict

    ; A callback that never advances the counter: the limiter gives up, twice.
    mov ebx, [VBLANK_COUNTER]
    mov eax, [D3D_DEVICE_POINTER]
    mov dword [eax + DEVICE_VBLANK_CALLBACK], still_callback
    push 2
    call FRAME_LIMITER
    add esp, 4
    push 2
    call FRAME_LIMITER
    add esp, 4
    mov esi, count_text
    cmp ebx, [VBLANK_COUNTER]
    jne .verdict
    cmp ebx, eax
    jne .verdict
    mov esi, pass_text
    mov dword [passed], 1
.verdict:
    mov edi, line
    call put_text
    cmp dword [passed], 0
    je .print                              ; a failure line holds no count
    mov eax, [callbacks]
    call put_number
.print:
    call print_line

    push 1                                  ; back to the dashboard
    call [imp_HalReturnToFirmware]
    pop ebp
    pop edi
    pop esi
    pop ebx
    xor eax, eax
    ret

; The game's vblank callback (cdecl, one argument: the vblank record): counts its calls and
; advances the game's vblank counter.
vblank_callback:
    inc dword [callbacks]
    inc dword [VBLANK_COUNTER]
    ret

; A vblank callback that leaves the counter where it is.
still_callback:
    inc dword [callbacks]
    ret

d3d_create_device_body
; The frame limiter replaces its function: its routine never runs.
gt_body_ts1_frame_limiter:
    ret
%macro gt_prepare_ts1_frame_limiter 0
%endmacro
%macro gt_after_ts1_frame_limiter 0
%endmacro

%include "plain_routines.inc"
