; One image translated as two guest programs: program 0 hooks hooked_a and program 1 hooks
; hooked_b, both with the hook named pair_hook (hook_pair0.hooks, hook_pair1.hooks); both probe
; probed_reader with pair_probe (hook_pair.probes). The listed functions stand at fixed addresses
; so that the lists can name them.
bits 32

section .rdata
align 4
pair_table:  dd hooked_a, switch_to_hook.other   ; case 0 is the hooked function itself
global pair_table

section .text
global _start
_start:
    call call_a
    call call_b
    call icall_a
    call tail_a
    call switch_to_hook
    call probed_reader
    ret

global call_a
call_a:                             ; a direct call of hooked_a
    push 5
    call hooked_a
    ret

global call_b
call_b:                             ; a direct call of hooked_b
    push 5
    call hooked_b
    ret

global icall_a
icall_a:                            ; an indirect call of hooked_a
    mov ecx, hooked_a
    push 6
    call ecx
    ret

global tail_a
tail_a:                             ; a tail jump to hooked_a with the caller's argument
    jmp hooked_a

global switch_to_hook
switch_to_hook:                     ; a jump table whose case 0 is hooked_a
    mov eax, [esp+4]
    cmp eax, 1
    ja .other
    jmp [pair_table + eax*4]
.other:
    mov eax, 1
    ret 4

    times 0x100 - ($ - $$) int3
global hooked_a
hooked_a:                           ; at 0x11100
    mov eax, [esp+4]
    add eax, 0x100
    ret 4

    times 0x200 - ($ - $$) int3
global hooked_b
hooked_b:                           ; at 0x11200
    mov eax, [esp+4]
    add eax, 0x200
    ret 4

    times 0x300 - ($ - $$) int3
global probed_reader
probed_reader:                      ; at 0x11300: reads the EAX its probe leaves
    add eax, 7
    ret
