; A mini title over the kernel: starts its main thread (which runs at once, on the calling thread),
; makes an event, sets it and waits on it, reads a file of the disc, prints what it read through
; the debug service, writes a saved game and returns to the firmware.
bits 32

section .data
align 4
kernel_thunk:
imp_HalReturnToFirmware: dd 0x80000000 | 49
imp_NtClose:             dd 0x80000000 | 187
imp_NtCreateEvent:       dd 0x80000000 | 189
imp_NtCreateFile:        dd 0x80000000 | 190
imp_NtReadFile:          dd 0x80000000 | 219
imp_NtSetEvent:          dd 0x80000000 | 225
imp_NtWaitForSingleObject: dd 0x80000000 | 233
imp_NtWriteFile:         dd 0x80000000 | 236
imp_PsCreateSystemThreadEx: dd 0x80000000 | 255
                         dd 0
global kernel_thunk

disc_path:   db "\Device\CdRom0\media.bin"
disc_path_end:
save_path:   db "\Device\Harddisk0\Partition1\save.dat"
save_path_end:
save_text:   db "saved game"
save_text_end:

disc_name:   dw disc_path_end - disc_path, disc_path_end - disc_path
             dd disc_path
save_name:   dw save_path_end - save_path, save_path_end - save_path
             dd save_path
disc_attributes: dd 0, disc_name, 0x40          ; root, name, case-insensitive
save_attributes: dd 0, save_name, 0x40
thread_text: db "the main thread runs"
thread_text_end:
thread_message: dw thread_text_end - thread_text, thread_text_end - thread_text
             dd thread_text
thread_handle: dd 0
event:       dd 0
file:        dd 0
io_status:   dd 0, 0
printed:     dw 0, 64                           ; the text read, as a counted string
             dd buffer
buffer:      times 64 db 0

section .text
global _start
_start:
    push main_thread                            ; system routine
    push 0                                      ; debugger thread
    push 0                                      ; not suspended
    push 0                                      ; context 2
    push thread_message                         ; context 1
    push 0                                      ; no thread id
    push 0                                      ; TLS size
    push 0                                      ; kernel stack size
    push 0                                      ; extension size
    push thread_handle
    call [imp_PsCreateSystemThreadEx]
    push 1                                      ; back to the dashboard (the main thread never returns)
    call [imp_HalReturnToFirmware]
    ret

; The title's main thread: (context 1, context 2), stdcall.
main_thread:
    mov ecx, [esp + 4]
    mov eax, 1
    int 0x2D
    push 0                                      ; initial state
    push 1                                      ; synchronization event
    push 0
    push event
    call [imp_NtCreateEvent]
    push 0
    push dword [event]
    call [imp_NtSetEvent]
    push 0                                      ; no time-out: the event is set
    push 0
    push dword [event]
    call [imp_NtWaitForSingleObject]

    push 0x20                                   ; synchronous I/O
    push 1                                      ; open
    push 1                                      ; share read
    push 0x80
    push 0
    push io_status
    push disc_attributes
    push 0x80100000                             ; read and synchronise
    push file
    call [imp_NtCreateFile]
    push 0                                      ; from the current position
    push 64
    push buffer
    push io_status
    push 0
    push 0
    push 0
    push dword [file]
    call [imp_NtReadFile]
    mov eax, [io_status + 4]                    ; bytes read
    mov [printed], ax
    push dword [file]
    call [imp_NtClose]
    mov eax, 1
    mov ecx, printed
    int 0x2D

    push 0x20
    push 5                                      ; overwrite or create
    push 0
    push 0x80
    push 0
    push io_status
    push save_attributes
    push 0x40100000                             ; write and synchronise
    push file
    call [imp_NtCreateFile]
    push 0
    push save_text_end - save_text
    push save_text
    push io_status
    push 0
    push 0
    push 0
    push dword [file]
    call [imp_NtWriteFile]
    push dword [file]
    call [imp_NtClose]

    push 1                                      ; back to the dashboard
    call [imp_HalReturnToFirmware]
    ret 8
