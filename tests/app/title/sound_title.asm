; A game-shaped sound test title with an entry of its own: through the game's DirectSound addresses
; it plays a looping buffer of a 1 kHz tone routed to the front left speaker and streams eight
; 10 ms packets of one 1.5 kHz tone routed to the front right one. It waits (with a bound) until
; the packets are done, says so through the debug service, lets the buffer play on for about
; 300 ms, stops and releases everything and returns to its caller. With 5.1 speakers, which it
; learns by asking as the game's movie player does, it plays the movie scene of movie_scene.inc
; instead. The routines at the hook addresses (game_routines.inc) are only there for the
; translation: the title calls the DirectSound ones, whose hooks replace them, and no others.
%include "game_layout.inc"
%include "movie_scene.inc"

; DirectSound functions of program 0 (stdcall).
%define DS_CREATE 0x002C49ED              ; (device, out object, outer)
%define DS_OBJECT_RELEASE 0x002C1293      ; (object)
%define DS_CREATE_BUFFER 0x002C4833       ; (object, description, out buffer, outer)
%define DS_LOCK 0x002C2652                ; (buffer, offset, bytes, out 1, out size 1, out 2, out size 2, flags)
%define DS_UNLOCK 0x002C12A9              ; (buffer, part 1, size 1, part 2, size 2)
%define DS_PLAY 0x002C2582                ; (buffer, 0, 0, flags)
%define DS_STOP 0x002C25A6                ; (buffer)
%define DS_RELEASE 0x002C12C4             ; (buffer)
%define DS_CREATE_STREAM 0x002C4A34       ; (description, out stream)
%define DS_PROCESS 0x002C1F08             ; (stream, packet, 0)
%define DS_STREAM_RELEASE 0x002C1D68      ; (stream)

%define BUFFER_RATE 22050
%define BUFFER_TONE 1000
%define BUFFER_BYTES BUFFER_RATE * 2      ; one second of 16-bit mono
%define STREAM_RATE 48000
%define STREAM_TONE 1500
%define PACKETS 8
%define PACKET_FRAMES 480                 ; 10 ms
%define PACKET_BYTES PACKET_FRAMES * 2
%define POLL_BOUND 300                    ; polls of 10 ms before the title gives up
%define PLAY_ON -3000000                  ; 300 ms, relative, in 100 ns units

section GT_RDATA
align 4
kernel_thunk:
imp_KeDelayExecutionThread: dd 0x80000000 | 99
                            dd 0
global kernel_thunk

align 8
two_pi:    dq 6.283185307179586
amplitude: dq 16384.0
poll_wait: dd -100000, -1                 ; 10 ms, relative
play_on:   dd PLAY_ON, -1

left_pair:  dd 0, 0                       ; front left, 0 mB
right_pair: dd 1, 0                       ; front right, 0 mB
left_bins:  dd 1, left_pair
right_bins: dd 1, right_pair

buffer_description: dd 20, 0, BUFFER_BYTES, buffer_wave, left_bins
stream_description: dd 24, PACKETS, stream_wave, 0, 0, right_bins

done_text:    db "packets done: ", 0
of_text:      db " of 8, completed sizes", 0
failed_text:  db "sound title failed at step ", 0

section GT_DATA
align 4
; The wave formats {tag, channels, rate, bytes per second, block bytes, bits, extra}: the words
; that would read as code addresses (block bytes with bits, 96000) are written by set_formats, as
; the translator takes every such word of the image for a function.
buffer_wave:  dw 1, 1
              dd BUFFER_RATE, BUFFER_RATE * 2
              dw 0, 0, 0
align 4
stream_wave:  dw 1, 1
              dd STREAM_RATE, 0
              dw 0, 0, 0
align 4
run_routines: dd 0
direct_sound: dd 0
buffer:       dd 0
stream:       dd 0
part1:        dd 0
size1:        dd 0
part2:        dd 0
size2:        dd 0
phase:        dd 0
rate:         dd 0
polls_left:   dd 0
completed:    times PACKETS dd 0
status:       times PACKETS dd 0
packets:      times PACKETS * 5 dd 0      ; {data, size, completed-size address, status address, event}
message:      dw 0, 0
              dd line
line:         times 256 db 0
samples:      times PACKETS * PACKET_FRAMES dw 0

section GT_CODE
global _start
_start:
    push ebx
    push esi
    push edi
    cmp dword [run_routines], 0           ; never set: the call list only has to be reached code,
    je .sound                             ; or the translator reads its bytes as data
    call gt_run_calls
.sound:
    call set_formats
    mov ebx, 59                           ; the step, for a failure line
    call movie_question
    test eax, eax
    jnz .failed
    cmp dword [speaker_config], SPEAKERS_51
    jne .stereo
    call movie_scene
    jmp .return
.stereo:
    mov ebx, 1                            ; the step, for a failure line
    push 0
    push direct_sound
    push 0
    call DS_CREATE
    test eax, eax
    jnz .failed

    inc ebx                               ; the buffer: create, lock, fill, unlock, play
    push 0
    push buffer
    push buffer_description
    push dword [direct_sound]
    call DS_CREATE_BUFFER
    test eax, eax
    jnz .failed
    inc ebx
    push 0                                ; flags: the range given
    push size2
    push part2
    push size1
    push part1
    push BUFFER_BYTES
    push 0
    push dword [buffer]
    call DS_LOCK
    test eax, eax
    jnz .failed
    cmp dword [size1], BUFFER_BYTES
    jne .failed
    mov edi, [part1]
    mov ecx, BUFFER_RATE
    mov edx, BUFFER_TONE
    mov eax, BUFFER_RATE
    call fill_tone
    inc ebx
    push dword [size2]
    push dword [part2]
    push dword [size1]
    push dword [part1]
    push dword [buffer]
    call DS_UNLOCK
    test eax, eax
    jnz .failed
    inc ebx
    push 2                                ; looping
    push 0
    push 0
    push dword [buffer]
    call DS_PLAY
    test eax, eax
    jnz .failed

    mov edi, samples                      ; the stream: one tone over all packets, made first
    mov ecx, PACKETS * PACKET_FRAMES      ; so that the packets follow its creation at once
    mov edx, STREAM_TONE
    mov eax, STREAM_RATE
    call fill_tone
    inc ebx
    push stream
    push stream_description
    call DS_CREATE_STREAM
    test eax, eax
    jnz .failed
    inc ebx
    xor esi, esi
.packet:
    imul edi, esi, 20
    add edi, packets
    imul eax, esi, PACKET_BYTES
    add eax, samples
    mov [edi], eax
    mov dword [edi + 4], PACKET_BYTES
    lea eax, [completed + 4 * esi]
    mov [edi + 8], eax
    lea eax, [status + 4 * esi]
    mov [edi + 12], eax
    push 0
    push edi
    push dword [stream]
    call DS_PROCESS
    test eax, eax
    jnz .failed
    inc esi
    cmp esi, PACKETS
    jb .packet

    mov dword [polls_left], POLL_BOUND    ; wait until every status word says done
.poll:
    call packets_done
    cmp eax, PACKETS
    je .all_done
    push poll_wait
    push 0                                ; not alertable
    push 0                                ; kernel mode
    call [imp_KeDelayExecutionThread]
    dec dword [polls_left]
    jnz .poll
.all_done:
    call print_done

    push play_on                          ; the buffer plays on alone
    push 0
    push 0
    call [imp_KeDelayExecutionThread]
    mov ebx, 20
    push dword [buffer]
    call DS_STOP
    test eax, eax
    jnz .failed
    inc ebx
    push dword [buffer]
    call DS_RELEASE
    test eax, eax
    jnz .failed
    inc ebx
    push dword [stream]
    call DS_STREAM_RELEASE
    test eax, eax
    jnz .failed
    push dword [direct_sound]
    call DS_OBJECT_RELEASE
    jmp .return
.failed:
    mov edi, line
    mov esi, failed_text
    call put_text
    mov eax, ebx
    call put_number
    call print_line
.return:
    xor eax, eax
    pop edi
    pop esi
    pop ebx
    ret

set_formats:
    mov word [buffer_wave + 12], 2
    mov word [buffer_wave + 14], 16
    mov word [stream_wave + 8], (STREAM_RATE * 2) & 0xFFFF
    mov word [stream_wave + 10], (STREAM_RATE * 2) >> 16
    mov word [stream_wave + 12], 2
    mov word [stream_wave + 14], 16
    ret

; Writes ECX 16-bit samples of round(16384 * sin(2 pi * EDX * n / EAX)) at EDI; the phase is kept
; as an exact fraction of the rate, so a tone of whole periods joins its loop.
fill_tone:
    mov [rate], eax
    mov dword [phase], 0
.next:
    fild dword [phase]
    fmul qword [two_pi]
    fidiv dword [rate]
    fsin
    fmul qword [amplitude]
    fistp word [edi]
    add edi, 2
    mov eax, [phase]
    add eax, edx
    cmp eax, [rate]
    jb .kept
    sub eax, [rate]
.kept:
    mov [phase], eax
    dec ecx
    jnz .next
    ret

; EAX: the packets whose status word says done (0).
packets_done:
    xor eax, eax
    xor ecx, ecx
.next:
    cmp dword [status + 4 * ecx], 0
    jne .pending
    inc eax
.pending:
    inc ecx
    cmp ecx, PACKETS
    jb .next
    ret

; "packets done: N of 8, completed sizes S1 ... S8" through the debug service.
print_done:
    mov edi, line
    mov esi, done_text
    call put_text
    call packets_done
    call put_number
    mov esi, of_text
    call put_text
    xor ebx, ebx
.size:
    mov byte [edi], ' '
    inc edi
    mov eax, [completed + 4 * ebx]
    call put_number
    inc ebx
    cmp ebx, PACKETS
    jb .size
    jmp print_line

; Prints the text from `line` to EDI.
print_line:
    mov eax, edi
    sub eax, line
    mov [message], ax
    inc eax
    mov [message + 2], ax
    mov eax, 1
    mov ecx, message
    int 0x2D
    ret

; Copies the text at ESI to EDI, without its terminator.
put_text:
    mov al, [esi]
    test al, al
    jz .done
    mov [edi], al
    inc esi
    inc edi
    jmp put_text
.done:
    ret

; Writes EAX in decimal at EDI.
put_number:
    mov ecx, 10
    xor edx, edx
    div ecx
    test eax, eax
    jz .last
    push edx
    call put_number
    pop edx
.last:
    add dl, '0'
    mov [edi], dl
    inc edi
    ret

; ---- what game_routines.inc needs: plain routines, and the call list (never run) ----

%macro gt_routine 3 ; index, argument bytes, register use
%if %2
    ret %2
%else
    ret
%endif
%endmacro

%macro gt_at 2 ; section address, routine address
    times (%2 - %1) - ($ - $$) db 0
%endmacro

%macro gt_push_args 1
%rep %1
    push 0
%endrep
%endmacro
%macro gt_call_direct 2
    call %2
%endmacro
%macro gt_call_indirect 2
    call [gt_table + 20 * %1]
%endmacro
%macro gt_call_tail 2
    call gt_tail_%1
%endmacro
%macro gt_prepare_waits_hook_wait_single 0
%endmacro
%macro gt_after_waits_hook_wait_single 0
%endmacro
%macro gt_prepare_waits_hook_wait_multiple 0
%endmacro
%macro gt_after_waits_hook_wait_multiple 0
%endmacro
%macro gt_prepare_waits_hook_create_thread 0
%endmacro
%macro gt_after_waits_hook_create_thread 0
%endmacro
%macro gt_prepare_waits_note_thread_start 0
%endmacro
%macro gt_after_waits_note_thread_start 0
%endmacro

gt_body_waits_hook_wait_single:
    ret 12
gt_body_waits_hook_wait_multiple:
    ret 20
gt_body_waits_hook_create_thread:
    ret 24
gt_body_waits_note_thread_start:
    ret 8

%include "game_routines.inc"
