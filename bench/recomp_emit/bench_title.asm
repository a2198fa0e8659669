; The benchmark title booted by the real program: prints a line through the debug service first
; (its arrival marks the end of the boot), reads which routine to run and how many times from
; bench.bin on the disc (two dwords: an index into bench_routine_table and the repetitions),
; runs it, says so in a second line and returns to the firmware.
bits 32

section .data
align 4
kernel_thunk:
imp_HalReturnToFirmware: dd 0x80000000 | 49
imp_NtClose:             dd 0x80000000 | 187
imp_NtCreateFile:        dd 0x80000000 | 190
imp_NtReadFile:          dd 0x80000000 | 219
                         dd 0
global kernel_thunk

started_text: db "bench title started"
started_text_end:
started:     dw started_text_end - started_text, started_text_end - started_text
             dd started_text
ran_text:    db "bench title ran the routine"
ran_text_end:
ran:         dw ran_text_end - ran_text, ran_text_end - ran_text
             dd ran_text
request_path: db "\Device\CdRom0\bench.bin"
request_path_end:
request_name: dw request_path_end - request_path, request_path_end - request_path
             dd request_path
request_attributes: dd 0, request_name, 0x40    ; root, name, case-insensitive
file:        dd 0
io_status:   dd 0, 0
request:     dd 0xFFFFFFFF, 0                   ; routine index, repetitions

section .text
global _start
_start:
    mov eax, 1
    mov ecx, started
    int 0x2D

    push 0x20                                   ; synchronous I/O
    push 1                                      ; open
    push 1                                      ; share read
    push 0x80
    push 0
    push io_status
    push request_attributes
    push 0x80100000                             ; read and synchronise
    push file
    call [imp_NtCreateFile]
    test eax, eax
    jnz .done                                   ; no request: nothing runs
    push 0                                      ; from the current position
    push 8
    push request
    push io_status
    push 0
    push 0
    push 0
    push dword [file]
    call [imp_NtReadFile]
    push dword [file]
    call [imp_NtClose]

    mov eax, [request]
    cmp eax, bench_routine_count
    jae .done
    mov ebx, [request + 4]
    test ebx, ebx
    jz .done
    call [bench_routine_table + eax * 4]
    mov eax, 1
    mov ecx, ran
    int 0x2D
.done:
    push 1                                      ; back to the dashboard
    call [imp_HalReturnToFirmware]
    ret

%include "bench_routines.asm"
