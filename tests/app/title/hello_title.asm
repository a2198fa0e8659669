; A test title: prints through the debug service, asks the kernel for the performance counter
; through its import table, and returns to its caller (the boot's game thread).
bits 32

section .data
align 4
kernel_thunk:                            ; kernel import table: ordinals with the top bit set, then 0
imp_KeQueryPerformanceCounter: dd 0x80000000 | 126
                               dd 0
global kernel_thunk
greeting: dw greeting_end - greeting_text, greeting_end - greeting_text
          dd greeting_text
greeting_text: db "hello from the test title"
greeting_end:
counter_low: dd 0

section .text
global _start
_start:
    push ebp
    mov ebp, esp
    mov eax, 1                           ; print a counted string
    mov ecx, greeting
    int 0x2D
    call [imp_KeQueryPerformanceCounter]
    mov [counter_low], eax
    pop ebp
    ret
