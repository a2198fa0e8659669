; A test title that never ends by itself: it says so through the debug service, then spins on a
; word nothing ever writes, as a guest does that waits for hardware that never answers.
bits 32

section .data
align 4
kernel_thunk:                            ; kernel import table: ordinals with the top bit set, then 0
imp_KeQueryPerformanceCounter: dd 0x80000000 | 126
                               dd 0
global kernel_thunk
notice: dw notice_end - notice_text, notice_end - notice_text
        dd notice_text
notice_text: db "the title spins now"
notice_end:
never_set: dd 0

section .text
global _start
_start:
    push ebp
    mov ebp, esp
    mov eax, 1                           ; print a counted string
    mov ecx, notice
    int 0x2D
    call [imp_KeQueryPerformanceCounter]
.spin:
    cmp dword [never_set], 0
    je .spin
    pop ebp
    ret
