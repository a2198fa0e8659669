; Program 0 of the relaunch test: writes a launch data page naming ts1.xbe, with a counted string
; for the next program in its title data, and asks the firmware for a quick reboot.
bits 32

section .data
align 4
kernel_thunk:                                  ; kernel import table: ordinals with the top bit set, then 0
imp_HalReturnToFirmware: dd 0x80000000 | 49
imp_LaunchDataPage:      dd 0x80000000 | 164   ; a data export: the address of the page pointer
imp_MmAllocateContiguousMemory: dd 0x80000000 | 165
                         dd 0
global kernel_thunk
launch_path: db "d:\ts1.xbe", 0
launch_path_end:
message: db "launch data carried across"
message_end:

section .text
global _start
_start:
    push 4096
    call [imp_MmAllocateContiguousMemory]      ; eax = the page
    mov edi, eax
    mov dword [edi], 2                         ; launch data type
    mov dword [edi + 4], 0x4A4B0031            ; the title that wrote it
    lea edi, [eax + 8]                         ; the launch path
    mov esi, launch_path
    mov ecx, launch_path_end - launch_path
    rep movsb
    mov edi, eax                               ; title data at +256: a length and, at +264, its text
    mov word [edi + 256], message_end - message
    mov word [edi + 258], message_end - message
    lea edi, [eax + 264]
    mov esi, message
    mov ecx, message_end - message
    rep movsb
    mov ecx, [imp_LaunchDataPage]
    mov [ecx], eax                             ; the kernel's launch data page pointer
    push 2                                     ; quick reboot
    call [imp_HalReturnToFirmware]
    ret
