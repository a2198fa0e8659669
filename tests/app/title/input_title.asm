; A game-shaped input test title with an entry of its own: through the game's XInput addresses it
; runs the input set-up routine, enumerates the gamepads until ports show, opens every connected
; port, sets the motors of port 0 once and then polls the open ports. At every change of a port's
; packet number, of its result, or of the connected or change mask it prints one line through the
; debug service:
;   "port P packet N buttons BBBB analog AABBCCDDEEFFGGHH axes LX LY RX RY masks C G"
;   "port P result R masks C G"      (a result other than 0)
; It returns one round after it has seen port 1's bit of the connected mask cleared and set again,
; or after a bounded number of polls, saying which. The routines at the hook addresses (game_routines.inc) are
; only there for the translation: the title calls the input ones, whose hooks replace them, and the
; input set-up routine, whose probe starts the connection delay.
%include "game_layout.inc"
%include "title_entry.inc"

; Program 0's input functions (stdcall) and the gamepad device-type record.
%define INPUT_SETUP 0x003068D4            ; ()
%define X_GET_DEVICES 0x003075B4          ; (device type)
%define X_INPUT_OPEN 0x0030C55D           ; (device type, port, slot, polling)
%define X_INPUT_GET_STATE 0x0030C79D      ; (handle, state)
%define X_INPUT_SET_STATE 0x0030C809      ; (handle, feedback)
%define PAD_TYPE 0x003067CC               ; +0 connected mask, +4 change mask, +8 previous mask

%define PORTS 4
%define ENUM_BOUND 1000                   ; enumerations of 5 ms before the title gives up
%define POLL_BOUND 4000                   ; polls of 5 ms before the title gives up

section GT_RDATA
align 4
kernel_thunk:
imp_KeDelayExecutionThread: dd 0x80000000 | 99
                            dd 0
global kernel_thunk

align 8
poll_wait: dd -50000, -1                  ; 5 ms, relative

gt_text port_text, "port "
gt_text packet_text, " packet "
gt_text buttons_text, " buttons "
gt_text analog_text, " analog "
gt_text axes_text, " axes"
gt_text result_text, " result "
gt_text masks_text, " masks "
gt_text devices_text, "devices: mask "
gt_text opened_text, " opened, handle "
gt_text set_text, "set state: result "
gt_text none_text, "input title: no ports after the enumeration bound"
gt_text replug_text, "input title: port 1 unplugged and plugged in again"
gt_text bound_text, "input title: no unplug and replug of port 1 within the poll bound"

section GT_DATA
align 4
devices:      dd 0
loops_left:   dd 0
replug_phase: dd 0                        ; 0 until port 1 shows, 1 while it does, 2 once it went
replugged:    dd 0                        ; port 1 came back: one more round, then the end
handles:      times PORTS dd 0
last_packet:  times PORTS dd 0
last_result:  times PORTS dd 0
last_masks:   times PORTS * 2 dd 0
state:        times 22 db 0               ; +0 packet number, +4 the 18-byte gamepad state
align 4
feedback:     times 70 db 0               ; +0 status, +4 event, +66 left motor, +68 right motor

section GT_CODE
gt_title_entry
    call INPUT_SETUP
    call forget_ports

    mov dword [loops_left], ENUM_BOUND    ; the controllers show after the connection delay
.enumerate:
    push PAD_TYPE
    call X_GET_DEVICES
    test eax, eax
    jnz .found
    call wait_a_little
    dec dword [loops_left]
    jnz .enumerate
    mov esi, none_text
    jmp .say
.found:
    mov [devices], eax
    mov edi, line
    mov esi, devices_text
    call put_text
    mov eax, [devices]
    mov ecx, 1
    call put_hex
    call print_line

    xor ebx, ebx                          ; open every connected port
.open:
    mov eax, [devices]
    bt eax, ebx
    jnc .next_open
    push 0                                ; polling parameters (not read)
    push 0                                ; slot (not read)
    push ebx
    push PAD_TYPE
    call X_INPUT_OPEN
    mov [handles + 4 * ebx], eax
    mov edi, line
    mov esi, port_text
    call put_text
    mov eax, ebx
    call put_number
    mov esi, opened_text
    call put_text
    xor eax, eax
    cmp dword [handles + 4 * ebx], 0
    setne al
    call put_number                       ; 1 for a handle, 0 for none
    call print_line
.next_open:
    inc ebx
    cmp ebx, PORTS
    jb .open

    mov word [feedback + 66], 65535       ; the motors of port 0, once
    mov word [feedback + 68], 32768
    push feedback
    push dword [handles]
    call X_INPUT_SET_STATE
    mov ebx, eax
    mov edi, line
    mov esi, set_text
    call put_text
    mov eax, ebx
    call put_number
    call print_line

    mov dword [loops_left], POLL_BOUND
.poll:
    xor ebx, ebx
.port:
    cmp dword [handles + 4 * ebx], 0
    je .next_port
    call read_port
.next_port:
    inc ebx
    cmp ebx, PORTS
    jb .port
    cmp dword [replugged], 0
    jne .replugged                        ; the round after the replug has shown every port
    call watch_port_1
    mov [replugged], eax
    call wait_a_little
    dec dword [loops_left]
    jnz .poll
    mov esi, bound_text
    jmp .say
.replugged:
    mov esi, replug_text
.say:
    mov edi, line
    call put_text
    call print_line
    xor eax, eax
    pop edi
    pop esi
    pop ebx
    ret

; Every port's last packet and result as never seen, so that the first poll prints each.
forget_ports:
    xor ecx, ecx
.next:
    mov dword [last_packet + 4 * ecx], -1
    mov dword [last_result + 4 * ecx], -1
    mov dword [last_masks + 8 * ecx], -1
    inc ecx
    cmp ecx, PORTS
    jb .next
    ret

wait_a_little:
    push poll_wait
    push 0                                ; not alertable
    push 0                                ; kernel mode
    call [imp_KeDelayExecutionThread]
    ret

; Reads port EBX and prints its line when its result, packet number or masks changed.
read_port:
    push state
    push dword [handles + 4 * ebx]
    call X_INPUT_GET_STATE
    mov esi, eax                          ; the result
    xor ecx, ecx                          ; ECX: something changed
    cmp esi, [last_result + 4 * ebx]
    setne cl
    mov [last_result + 4 * ebx], esi
    test esi, esi
    jnz .masks
    mov eax, [state]
    cmp eax, [last_packet + 4 * ebx]
    je .masks
    mov [last_packet + 4 * ebx], eax
    mov ecx, 1
.masks:
    mov eax, [PAD_TYPE]
    cmp eax, [last_masks + 8 * ebx]
    je .change
    mov [last_masks + 8 * ebx], eax
    mov ecx, 1
.change:
    mov eax, [PAD_TYPE + 4]
    cmp eax, [last_masks + 8 * ebx + 4]
    je .decided
    mov [last_masks + 8 * ebx + 4], eax
    mov ecx, 1
.decided:
    test ecx, ecx
    jz .done
    mov edi, line
    push esi
    mov esi, port_text
    call put_text
    mov eax, ebx
    call put_number
    pop esi
    test esi, esi
    jnz .result
    call put_state
    jmp .put_masks
.result:
    push esi
    mov esi, result_text
    call put_text
    pop eax
    call put_number
.put_masks:
    mov esi, masks_text
    call put_text
    mov eax, [PAD_TYPE]
    mov ecx, 1
    call put_hex
    mov byte [edi], ' '
    inc edi
    mov eax, [PAD_TYPE + 4]
    mov ecx, 1
    call put_hex
    call print_line
.done:
    ret

; " packet N buttons BBBB analog AA..HH axes LX LY RX RY" from `state`, at EDI.
put_state:
    mov esi, packet_text
    call put_text
    mov eax, [state]
    call put_number
    mov esi, buttons_text
    call put_text
    movzx eax, word [state + 4]
    mov ecx, 4
    call put_hex
    mov esi, analog_text
    call put_text
    xor esi, esi
.analog:
    movzx eax, byte [state + 6 + esi]
    mov ecx, 2
    call put_hex
    inc esi
    cmp esi, 8
    jb .analog
    mov esi, axes_text
    call put_text
    xor esi, esi
.axis:
    mov byte [edi], ' '
    inc edi
    movzx eax, word [state + 14 + 2 * esi]
    mov ecx, 4
    call put_hex
    inc esi
    cmp esi, 4
    jb .axis
    ret

; EAX 1 once port 1's bit of the connected mask has been seen set, cleared and set again.
watch_port_1:
    mov eax, [PAD_TYPE]
    and eax, 2
    mov ecx, [replug_phase]
    cmp ecx, 1
    je .showing
    ja .gone
    test eax, eax                         ; phase 0: waiting for the port to show
    jz .no
    mov dword [replug_phase], 1
    jmp .no
.showing:
    test eax, eax
    jnz .no
    mov dword [replug_phase], 2
    jmp .no
.gone:
    test eax, eax
    jz .no
    mov eax, 1
    ret
.no:
    xor eax, eax
    ret

%include "plain_routines.inc"
