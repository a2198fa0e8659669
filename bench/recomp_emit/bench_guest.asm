; Guest routines for the translated-against-native benchmark. Each repeats its work EBX times
; (EBX >= 1) so a native process run can be timed with many repetitions.
; Buffers: 1 MiB at 0x200000 (source) and 0x300000 (destination), mapped by the runner.
bits 32

section .data
align 4
op_table:  dd interp.op_add, interp.op_sub, interp.op_xor, interp.op_shl
fn_table:  dd fn_add1, fn_add2
bytecode:  times 256 db 0, 1, 2, 3

section .text
global _start
_start:
    call hash_1k
    call copy_1k
    call copy_1m
    call fill_1k
    call fill_1m
    call fib_bench
    call fptr_loop
    call interp
    ret

global hash_1k                      ; FNV-1a over 1 KiB
hash_1k:
.rep:
    mov esi, 0x200000
    mov ecx, 1024
    mov eax, 2166136261
.l:
    movzx edx, byte [esi]
    xor eax, edx
    imul eax, eax, 16777619
    inc esi
    dec ecx
    jnz .l
    dec ebx
    jnz .rep
    ret

global copy_1k
copy_1k:
    cld
.rep:
    mov esi, 0x200000
    mov edi, 0x300000
    mov ecx, 256
    rep movsd
    dec ebx
    jnz .rep
    ret

global copy_1m
copy_1m:
    cld
.rep:
    mov esi, 0x200000
    mov edi, 0x300000
    mov ecx, 262144
    rep movsd
    dec ebx
    jnz .rep
    ret

global fill_1k
fill_1k:
    cld
    mov al, 0x5A
.rep:
    mov edi, 0x300000
    mov ecx, 1024
    rep stosb
    dec ebx
    jnz .rep
    ret

global fill_1m
fill_1m:
    cld
    mov al, 0x5A
.rep:
    mov edi, 0x300000
    mov ecx, 1048576
    rep stosb
    dec ebx
    jnz .rep
    ret

fib:                                ; eax = fib(ecx), recursive
    cmp ecx, 2
    jb .small
    push ecx
    dec ecx
    call fib
    pop ecx
    push eax
    push ecx
    sub ecx, 2
    call fib
    pop ecx
    pop edx
    add eax, edx
    ret
.small:
    mov eax, ecx
    ret

global fib_bench                    ; fib(20)
fib_bench:
.rep:
    mov ecx, 20
    call fib
    dec ebx
    jnz .rep
    ret

fn_add1:
    add eax, 1
    ret
fn_add2:
    add eax, 2
    ret

global fptr_loop                    ; 1000 calls through a function table
fptr_loop:
    xor eax, eax
.rep:
    mov esi, 1000
.l:
    mov edx, esi
    and edx, 1
    call [fn_table + edx*4]
    dec esi
    jnz .l
    dec ebx
    jnz .rep
    ret

global interp                       ; 1024 byte-code operations through a jump table
interp:
    mov eax, 1
.rep:
    mov esi, bytecode
    mov ecx, 1024
.next:
    movzx edx, byte [esi]
    inc esi
    cmp edx, 3
    ja .done
    jmp [op_table + edx*4]
.op_add:
    add eax, 7
    jmp .step
.op_sub:
    sub eax, 3
    jmp .step
.op_xor:
    xor eax, 0x55
    jmp .step
.op_shl:
    rol eax, 1
.step:
    dec ecx
    jnz .next
.done:
    dec ebx
    jnz .rep
    ret
