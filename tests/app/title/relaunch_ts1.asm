; Program 1 of the relaunch test: prints the text that program 0 left in the launch data page,
; then returns.
bits 32

section .data
align 4
kernel_thunk:
imp_LaunchDataPage: dd 0x80000000 | 164
                    dd 0
global kernel_thunk
nothing: dw 0, 0
         dd 0

section .text
global _start
_start:
    mov ecx, [imp_LaunchDataPage]
    mov ecx, [ecx]                             ; the page, or 0
    test ecx, ecx
    jz .none
    lea edx, [ecx + 264]                       ; the text follows the counted string in the page,
    mov [ecx + 260], edx                       ; which now lies elsewhere: point the string at it
    add ecx, 256
    mov eax, 1
    int 0x2D
    ret
.none:
    mov ecx, nothing
    mov eax, 1
    int 0x2D
    ret
