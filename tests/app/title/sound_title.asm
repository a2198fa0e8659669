; A game-shaped sound test title with an entry of its own: through the game's DirectSound addresses
; it plays a looping buffer of a 1 kHz tone routed to the front left speaker and streams eight
; 10 ms packets of one 1.5 kHz tone routed to the front right one. It waits (with a bound) until
; the packets are done, says so through the debug service, lets the buffer play on for about
; 300 ms, stops and releases everything and returns to its caller. With 5.1 speakers, which it
; learns by asking as the game's movie player does, it plays the movie scene of movie_scene.inc
; instead.
;
; A file scene.txt on the disc chooses another scene by its first byte:
;   1  a moving source: a looping 3D buffer of the tone, placed at (1, 0, 0) before it plays,
;      then at (-1, 0, 0), then at (0, 0, 1), about 300 ms each, a line printed at each move;
;   2  a reverb tail: an I3DL2 listener (a large room, 2 s decay) and the buffer's I3DL2 source
;      levels, a 200 ms burst of the tone on a 3D buffer, then about a second of waiting;
;   3  the same burst with the source levels but without the listener call (dry). The routines at the hook
; addresses (game_routines.inc) are only there for the translation: the title calls the DirectSound
; ones, whose hooks replace them, and no others.
%include "game_layout.inc"
%include "title_entry.inc"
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
%define DS_SET_POSITION 0x002C38D3        ; (buffer, x, y, z, apply)
%define DS_SET_I3DL2_LISTENER 0x002C44FD  ; (object, listener block, apply)
%define DS_SET_I3DL2_SOURCE 0x002C39A9    ; (buffer, source block, apply)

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
imp_NtClose:                dd 0x80000000 | 187
imp_NtCreateFile:           dd 0x80000000 | 190
imp_NtReadFile:             dd 0x80000000 | 219
                            dd 0
global kernel_thunk

align 8
two_pi:    dq 6.283185307179586
amplitude: dq 16384.0
poll_wait: dd -100000, -1                 ; 10 ms, relative
play_on:   dd PLAY_ON, -1
burst:     dd -2000000, -1                ; 200 ms
tail_wait: dd -10000000, -1               ; 1 s

scene_path: db "\Device\CdRom0\scene.txt"
scene_path_end:
%define SCENE_PATH_LENGTH scene_path_end - scene_path
scene_attributes: dd 0, scene_name, 0x40  ; root, name, case-insensitive

; {room, room hf, room rolloff, decay, decay hf ratio, reflections, reflections delay, reverb,
; reverb delay, diffusion, density, hf reference}: a large room with a 2 s decay.
large_room: dd -1000, -600, __float32__(0.0), __float32__(2.0), __float32__(0.83), -1600
            dd __float32__(0.02), 0, __float32__(0.04), __float32__(100.0), __float32__(100.0)
            dd __float32__(5000.0)
; {direct, direct hf, room, room hf, rolloff, obstruction, its ratio, occlusion, its ratio}
source_levels: dd 0, 0, 0, 0, __float32__(0.0), 0, __float32__(0.0), 0, __float32__(0.0)

buffer_3d_description: dd 20, 0x10, BUFFER_BYTES, buffer_wave, 0   ; 3D, the default bins

left_pair:  dd 0, 0                       ; front left, 0 mB
right_pair: dd 1, 0                       ; front right, 0 mB
left_bins:  dd 1, left_pair
right_bins: dd 1, right_pair

buffer_description: dd 20, 0, BUFFER_BYTES, buffer_wave, left_bins
stream_description: dd 24, PACKETS, stream_wave, 0, 0, right_bins

done_text:    db "packets done: ", 0
of_text:      db " of 8, completed sizes", 0
failed_text:  db "sound title failed at step ", 0
at_right_text: db "source at 1 0 0", 0
at_left_text:  db "source at -1 0 0", 0
ahead_text:    db "source at 0 0 1", 0
burst_text:    db "burst of 200 ms", 0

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
direct_sound: dd 0
buffer:       dd 0
stream:       dd 0
part1:        dd 0
size1:        dd 0
part2:        dd 0
size2:        dd 0
phase:        dd 0
rate:         dd 0
scene_file:   dd 0
scene_name:   dw 0, 0                     ; the lengths are written by set_formats
              dd scene_path
scene_status: dd 0, 0
scene:        dd 0
polls_left:   dd 0
completed:    times PACKETS dd 0
status:       times PACKETS dd 0
packets:      times PACKETS * 5 dd 0      ; {data, size, completed-size address, status address, event}
samples:      times PACKETS * PACKET_FRAMES dw 0

section GT_CODE
gt_title_entry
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
    call read_scene
    cmp eax, '1'
    je .moving
    cmp eax, '2'
    je .reverb
    cmp eax, '3'
    je .reverb
    mov ebx, 1                            ; the step, for a failure line
    push 0
    push direct_sound
    push 0
    call DS_CREATE
    test eax, eax
    jnz .failed

    inc ebx                               ; the buffer: create, lock, fill, unlock, play
    mov esi, buffer_description
    call create_tone
    test eax, eax
    jnz .failed
    inc ebx
    call play_looping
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
    call stop_and_release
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

.moving:
    mov ebx, 30
    call create_3d_tone
    test eax, eax
    jnz .failed
    inc ebx
    push 0                                ; apply
    push 0
    push 0
    push __float32__(1.0)
    push dword [buffer]
    call DS_SET_POSITION
    test eax, eax
    jnz .failed
    mov esi, at_right_text
    call print_text
    inc ebx
    call play_looping
    test eax, eax
    jnz .failed
    call hold
    inc ebx
    push 0
    push 0
    push 0
    push __float32__(-1.0)
    push dword [buffer]
    call DS_SET_POSITION
    test eax, eax
    jnz .failed
    mov esi, at_left_text
    call print_text
    call hold
    inc ebx
    push 0
    push __float32__(1.0)
    push 0
    push 0
    push dword [buffer]
    call DS_SET_POSITION
    test eax, eax
    jnz .failed
    mov esi, ahead_text
    call print_text
    call hold
    jmp .release_3d

.reverb:
    mov [scene], eax
    mov ebx, 40
    call create_3d_tone
    test eax, eax
    jnz .failed
    inc ebx
    cmp dword [scene], '2'
    jne .dry
    push 0
    push large_room
    push dword [direct_sound]
    call DS_SET_I3DL2_LISTENER
    test eax, eax
    jnz .failed
.dry:
    inc ebx
    push 0
    push source_levels
    push dword [buffer]
    call DS_SET_I3DL2_SOURCE
    test eax, eax
    jnz .failed
    inc ebx
    call play_looping
    test eax, eax
    jnz .failed
    push burst
    push 0
    push 0
    call [imp_KeDelayExecutionThread]
    inc ebx
    push dword [buffer]
    call DS_STOP
    test eax, eax
    jnz .failed
    mov esi, burst_text
    call print_text
    push tail_wait                        ; the tail plays out
    push 0
    push 0
    call [imp_KeDelayExecutionThread]

.release_3d:
    mov ebx, 50
    call stop_and_release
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

; EAX: the first byte of the disc's scene.txt, or 0 when there is none.
read_scene:
    mov dword [scene], 0
    push 0x20                             ; synchronous I/O
    push 1                                ; open
    push 1                                ; share read
    push 0x80
    push 0
    push scene_status
    push scene_attributes
    push 0x80100000                       ; read and synchronise
    push scene_file
    call [imp_NtCreateFile]
    test eax, eax
    jnz .none
    push 0                                ; from the current position
    push 1
    push scene
    push scene_status
    push 0
    push 0
    push 0
    push dword [scene_file]
    call [imp_NtReadFile]
    push dword [scene_file]
    call [imp_NtClose]
.none:
    mov eax, [scene]
    ret

; The DirectSound object and a 3D buffer of the tone (create_tone); EAX 0 on success.
create_3d_tone:
    push 0
    push direct_sound
    push 0
    call DS_CREATE
    test eax, eax
    jnz .done
    mov esi, buffer_3d_description
    call create_tone
.done:
    ret

; A buffer of the description at ESI holding one second of the 1 kHz tone at mono 22050 Hz:
; created, locked whole, filled and unlocked; EAX 0 on success.
create_tone:
    push 0
    push buffer
    push esi
    push dword [direct_sound]
    call DS_CREATE_BUFFER
    test eax, eax
    jnz .done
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
    jnz .done
    mov eax, 1
    cmp dword [size1], BUFFER_BYTES
    jne .done
    push edi
    mov edi, [part1]
    mov ecx, BUFFER_RATE
    mov edx, BUFFER_TONE
    mov eax, BUFFER_RATE
    call fill_tone
    pop edi
    push dword [size2]
    push dword [part2]
    push dword [size1]
    push dword [part1]
    push dword [buffer]
    call DS_UNLOCK
.done:
    ret

; Plays the buffer looping; EAX as Play leaves it.
play_looping:
    push 2                                ; looping
    push 0
    push 0
    push dword [buffer]
    call DS_PLAY
    ret

; Stops and releases the buffer; EAX 0 when both answered 0.
stop_and_release:
    push dword [buffer]
    call DS_STOP
    test eax, eax
    jnz .done
    push dword [buffer]
    call DS_RELEASE
.done:
    ret

; About 300 ms with a kernel delay.
hold:
    push play_on
    push 0
    push 0
    call [imp_KeDelayExecutionThread]
    ret

; Prints the text at ESI through the debug service.
print_text:
    push edi
    mov edi, line
    call put_text
    call print_line
    pop edi
    ret

set_formats:
    mov word [scene_name], SCENE_PATH_LENGTH
    mov word [scene_name + 2], SCENE_PATH_LENGTH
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

%include "plain_routines.inc"
