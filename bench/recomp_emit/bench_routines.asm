; The benchmark's guest routines, shared by the guest program of the in-process and native runs
; and by the benchmark title booted by the real program. Each repeats its work EBX times
; (EBX >= 1). Buffers: 1 MiB at 0x200000 (source) and 0x300000 (destination), mapped by the
; native runner, free guest RAM under the real boot.
section .data
align 4
op_table:  dd interp.op_add, interp.op_sub, interp.op_xor, interp.op_shl
fn_table:  dd fn_add1, fn_add2
bytecode:  times 256 db 0, 1, 2, 3
; Every routine, for a caller that picks one by its index (the benchmark title).
global bench_routine_table, bench_routine_count
bench_routine_table:
    dd hash_1k, copy_1k, copy_1m, fill_1k, fill_1m, fib_bench, fptr_loop, interp, mat4_x87, mulps_addps_sse
bench_routine_count equ ($ - bench_routine_table) / 4
; A 4x4 matrix and 256 vectors of dyadic values: every product and sum is exact in single
; precision, so any evaluation order gives the same bits.
align 16
matrix:    dd 0.5, -1.0, 2.0, 0.25
           dd 1.0, 0.5, -0.5, 2.0
           dd -2.0, 1.0, 0.25, 0.5
           dd 0.25, 2.0, 1.0, -1.0
vectors:   times 64 dd 1.0, -2.0, 3.0, 0.5, 4.0, 0.25, -1.0, 2.0, -0.5, 8.0, 1.5, -3.0, 2.0, 2.0, -4.0, 1.0
scale:     dd 0.5, 2.0, -1.0, 0.25

section .text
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

global mat4_x87                     ; 256 vectors times a 4x4 matrix on the x87 stack
mat4_x87:
.rep:
    mov esi, vectors
    mov edi, 0x300000
    mov ecx, 256
.v:
%assign row 0
%rep 4
    fld dword [esi]
    fmul dword [matrix + row * 16]
    fld dword [esi + 4]
    fmul dword [matrix + row * 16 + 4]
    faddp st1, st0
    fld dword [esi + 8]
    fmul dword [matrix + row * 16 + 8]
    faddp st1, st0
    fld dword [esi + 12]
    fmul dword [matrix + row * 16 + 12]
    faddp st1, st0
    fstp dword [edi + row * 4]
%assign row row + 1
%endrep
    add esi, 16
    add edi, 16
    dec ecx
    jnz .v
    dec ebx
    jnz .rep
    ret

global mulps_addps_sse              ; y += scale * x over 256 vectors of four floats
mulps_addps_sse:
    movaps xmm7, [scale]
.rep:
    mov esi, vectors
    mov edi, 0x300000
    mov ecx, 256
.v:
    movaps xmm0, [esi]
    mulps xmm0, xmm7
    movaps xmm1, [edi]
    addps xmm0, xmm1
    movaps [edi], xmm0
    add esi, 16
    add edi, 16
    dec ecx
    jnz .v
    dec ebx
    jnz .rep
    ret
