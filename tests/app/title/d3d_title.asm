; A game-shaped Direct3D test title with an entry of its own, in program 0's layout. It writes a
; presentation block as the game does (640 x 480, format, multisample and flags words, interval
; word 0x12), calls CreateDevice at the game's address with it as the fifth argument, checks the
; stack pointer, the callee-saved registers and the result, and says so through the debug service.
; Then it reaches the video entries through the kernel: two display-mode sets and two opens of a
; movie file of the game folder. Then it draws one frame as the game does: render states and
; texture-stage states written into the library's arrays, a simple render state set through the
; library's setter (whose translation begins with the mirror probe), a pre-transformed format and a
; stream source, a clear, a triangle list of user vertices and an indexed list from the stream, and
; Swap. Before CreateDevice it calls clock_setup, whose probe puts the layer on an injected clock;
; after it, it stores a vblank callback in the device, waits for three vblanks, and after the frame
; runs 300 more Swaps and prints the callback count. frame_watch, called before the frame, starts the test's probe that reports the frame when
; Swap hands it over. Last it calls shadow_report, whose translation begins with the test's probe of
; the device shadow, and returns to the firmware.
; The routine at CreateDevice's address stands for the guest library's: it makes the device,
; writes its pointer to the library's global and its three back-buffer surfaces, and returns
; D3D_OK. The other routines at the hook addresses are only there for the translation.
; With FRAME_COUNT defined above 1 (d3d_frames_title.asm), the title first calls debug_watch, whose
; probe turns on the test's GPU checks and its report of presented frames, then draws FRAME_COUNT
; frames 50 ms apart and waits a second for the last ones to reach the screen.
; With PICTURE defined (d3d_picture_title.asm), debug_watch turns on the GPU checks alone, and each
; Swap of the frame loop follows a frame of its own: a clear, a quad drawn with a 4 x 4 texture on
; stage 0, point-sampled, and a triangle transformed by world, view and projection and lit by one
; directional light and a material. Its program has no injected clock: the loop runs in real time.
; With QUAD_STEP defined too (d3d_moving_title.asm), each frame of the loop first moves the quad by
; that many pixels along x, 32 frames one way, then 32 back.
; With PROGRAM_EACH_FRAME defined (d3d_pipeline_cache_title.asm), the title draws no frame before
; its loop, only makes the vertex program there, and each frame of the loop draws the program's
; triangle list after the picture. LOOP_SWAPS, when defined, is the number of the loop's Swaps (300
; otherwise).
%ifndef FRAME_COUNT
%define FRAME_COUNT 1
%endif
%if FRAME_COUNT > 1
%define DEBUG_WATCH 1
%elifdef PICTURE
%define DEBUG_WATCH 1
%endif
%include "game_layout.inc"
%include "d3d_vsh_words.inc"
%include "d3d_device.inc"

%define D3D_CREATE_DEVICE 0x002B3510     ; (adapter, type, window, flags, parameters, out device)
%define D3D_DEVICE_POINTER 0x002BD708    ; the library's device pointer
%define DEVICE_BACK_BUFFERS 8640
%define D3D_RENDER_STATES 0x002BD918     ; u32 per render state
%define D3D_STAGE_STATES 0x002BD718      ; 4 texture-stage blocks of 128 bytes
%define D3D_SIMPLE_METHODS 0x00310BFC    ; method word of the simple states, slots 57 on
%define D3D_SET_SIMPLE_STATE 0x002AF710  ; ECX method word, EDX value
%define D3D_SET_VERTEX_SHADER 0x002B1D70 ; (handle)
%define D3D_SET_STREAM_SOURCE 0x002B19A0 ; (stream, buffer, stride)
%define D3D_CLEAR 0x002B53F0             ; (count, rectangles, flags, colour, z, stencil)
%define D3D_DRAW_USER 0x002AF010         ; (primitive, vertex count, data, stride)
%define D3D_DRAW_INDEXED 0x002AF350      ; (primitive, index count, u16 indices)
%define D3D_SWAP 0x002BAFC0              ; (flags)
%define D3D_CREATE_VERTEX_SHADER 0x002B1630 ; (declaration, function, out handle, usage)
%define D3D_SET_VS_CONSTANT1 0x002B1770  ; ECX register, EDX 4 u32
%define D3D_SET_VS_CONSTANT4 0x002B17D0  ; ECX register, EDX 16 u32
%define D3D_DRAW_VERTICES 0x002AF2B0     ; (primitive, start vertex, vertex count)
%define VS_HANDLE 0x00C0FFE1             ; what the library's CreateVertexShader hands out
%define VS_STREAM_DATA STREAM_DATA + 0x1000 ; the program draw's vertices lie at 0x83A01000
%define D3D_BLOCK_UNTIL_VBLANK 0x002ADCB0 ; ()
%define DEVICE_VBLANK_CALLBACK 9552
%ifndef LOOP_SWAPS
%define LOOP_SWAPS 300
%endif
%define SRCBLEND_METHOD 0x00000344       ; the hardware method of slot 62 (index 5 of the table)
%define STREAM_DATA 0x03A00000           ; stream data word: the vertices lie at 0x83A00000
%define T_EBX 0xB0B0B0B1
%define T_ESI 0x51515152
%define T_EDI 0xD1D1D1D2
%define T_EBP 0xE0E0E0E1
%define D3D_SET_TRANSFORM 0x002ADAA0     ; (state, matrix)
%define D3D_SET_MATERIAL 0x002ADBE0      ; (material)
%define D3D_LIGHT_ENABLE 0x002AE6F0      ; (index, enable)
%define D3D_SET_TEXTURE 0x002AE810       ; (stage, texture)
%define DEVICE_FIRST_LIGHT 920           ; the first enabled light's address
%define LIGHT_NEXT 140                   ; a light record's link to the next enabled one
%define TEXTURE_DATA 0x03B00000          ; the texture's data word: its texels lie at 0x83B00000
; FORMAT of a swizzled A8R8G8B8 4 x 4 texture of one level: log2 sizes 2 and 2, one level,
; format 0x06, two dimensions, context DMA A.
%define TEXTURE_FORMAT 0x02210621
%define PICTURE_CLEAR 0xFF1E3C5A

section GT_CODE
; At the start of the code section (0x11000): the test's probe list names this address.
global shadow_report
shadow_report:
    ret
; At 0x11001: the test's probe list names it too.
global frame_watch
frame_watch:
    ret
; At 0x11002: the test's probe of this address puts the layer on a clock that no real time moves.
global clock_setup
clock_setup:
    ret
%ifdef DEBUG_WATCH
; At 0x11003: named by the probe lists of the titles of several frames and of the picture.
global debug_watch
debug_watch:
    ret
%endif

; The shared entry and text helpers come after the two routines whose addresses the probe list names.
%include "title_entry.inc"

section GT_RDATA
align 4
kernel_thunk:
imp_AvSetDisplayMode:    dd 0x80000000 | 3
imp_HalReturnToFirmware: dd 0x80000000 | 49
imp_NtClose:             dd 0x80000000 | 187
imp_NtCreateFile:        dd 0x80000000 | 190
%if FRAME_COUNT > 1
imp_KeDelayExecutionThread: dd 0x80000000 | 99
%endif
                         dd 0
global kernel_thunk

movie_path:  db "\Device\CdRom0\intro.wmv"
movie_path_end:

pass_text:   db "d3d title: CreateDevice returned 0 with the stack and registers kept", 0
fail_text:   db "d3d title: CreateDevice FAILED: ", 0
esp_text:    db "the stack pointer moved", 0
regs_text:   db "a callee-saved register changed", 0
eax_text:    db "EAX is not 0", 0
out_text:    db "no device came back", 0
count_text:  db "d3d title: vblank callbacks ", 0

section GT_DATA
align 4
esp_before:   dd 0
result:       dd 0
returned:     dd 0                         ; the out-device argument
callbacks:    dd 0                         ; calls of vblank_callback
io_status:    dd 0, 0
file:         dd 0
; The name's two lengths are written by open_movie: as one word they would read as a code address,
; and the translator takes every such word of the image for a function.
movie_name:   dw 0, 0
              dd movie_path
movie_attributes: dd 0, movie_name, 0x40  ; root, name, case-insensitive
parameters:   times 64 db 0                ; the presentation block
surfaces:     times 3 * 20 db 0            ; the device's back buffers
device:       times 9600 db 0
; The triangle of user vertices: x, y, z, rhw, diffuse (20 bytes each).
triangle:     dd 320.0, 240.0, 0.5, 2.0, 0xFF00FF00
              dd 640.0, 0.0, 0.0, 1.0, 0x80FF0000
              dd 0.0, 480.0, 1.0, 1.0, 0x400000FF
; Stream vertices 5 to 9: vertex k at (64 k, 48 k, 0), rhw 1, diffuse 0xFF00000k.
stream_tail:  dd 320.0, 240.0, 0.0, 1.0, 0xFF000005
              dd 384.0, 288.0, 0.0, 1.0, 0xFF000006
              dd 448.0, 336.0, 0.0, 1.0, 0xFF000007
              dd 512.0, 384.0, 0.0, 1.0, 0xFF000008
              dd 576.0, 432.0, 0.0, 1.0, 0xFF000009
stream_tail_end:
vertex_buffer: times 5 dd 0                ; the stream's buffer object; its data word is set at run time
indices:      times 4 dw 0                 ; {5, 9, 7}, written at run time (as data they read as a code address)
; The vertex-program draw: FLOAT3 position in v0 and D3DCOLOR diffuse in v3 from stream 0.
vs_declaration: dd 0x20000000, 0x40320000, 0x40400003, 0xFFFFFFFF
vs_function:  times VS_FUNCTION_WORDS dd 0 ; written at run time
vs_handle:    dd 0
; c0..c3: the screen transform of a 640 x 480 target with w = 2; c4 (set alone): oT0.
vs_rows:      dd 320.0, 0.0, 0.0, 320.53125
              dd 0.0, -240.0, 0.0, 240.53125
              dd 0.0, 0.0, 16777215.0, 0.0
              dd 0.0, 0.0, 0.0, 2.0
vs_c4:        dd 0.125, 0.375, 0.0, 1.0
vs_vertices:  dd 0.5, 0.25, 0.5, 0xFF112233
              dd -0.5, 0.75, 0.25, 0x80445566
              dd 0.25, -0.5, 0.5, 0x40778899
vs_vertices_end:
vs_buffer:    times 5 dd 0                 ; its data word is set at run time
%if FRAME_COUNT > 1
frames_left:  dd 0
frame_wait:   dd -500000, -1               ; 50 ms, relative
%endif
%ifdef PICTURE
; The textured quad: x, y, z, rhw, u, v (24 bytes each), two triangles over (64, 96) to (320, 352)
; of the back buffer, so each texel covers 64 x 64 pixels.
quad:         dd 64.0, 96.0, 0.5, 1.0, 0.0, 0.0
              dd 320.0, 96.0, 0.5, 1.0, 1.0, 0.0
              dd 64.0, 352.0, 0.5, 1.0, 0.0, 1.0
              dd 64.0, 352.0, 0.5, 1.0, 0.0, 1.0
              dd 320.0, 96.0, 0.5, 1.0, 1.0, 0.0
              dd 320.0, 352.0, 0.5, 1.0, 1.0, 1.0
; Texel (x, y) is A8R8G8B8 (255, 0x30 + 0x40 x, 0x30 + 0x40 y, 0xC0 - 0x20 (x + y)), stored in
; swizzled order: bits 0 and 2 of the texel index are x's, bits 1 and 3 y's.
texels:
%assign i 0
%rep 16
%assign tx (i & 1) | ((i >> 1) & 2)
%assign ty ((i >> 1) & 1) | ((i >> 2) & 2)
              dd 0xFF000000 | ((0x30 + 0x40 * tx) << 16) | ((0x30 + 0x40 * ty) << 8) | (0xC0 - 0x20 * (tx + ty))
%assign i i + 1
%endrep
texels_end:
texture:      dd 0, 0, 0, TEXTURE_FORMAT, 0 ; common, data (set at run time), lock, FORMAT, SIZE
%ifdef QUAD_STEP
quad_step:    dd QUAD_STEP                 ; added to each vertex's x every frame
quad_moves_left: dd 32                     ; frames until the step turns round
%endif
; The lit triangle in model space: position and normal (24 bytes each), facing the viewer.
lit_triangle: dd -1.0, -1.0, 0.0, 0.0, 0.0, -1.0
              dd 1.0, -1.0, 0.0, 0.0, 0.0, -1.0
              dd 0.0, 1.0, 0.0, 0.0, 0.0, -1.0
; Row-major, row vectors: the world scales by 0.3 and moves by (0.5, -0.1, 0.5); view and
; projection are the identity, so the triangle lands at (0.2, -0.4), (0.8, -0.4), (0.5, 0.2).
world:        dd 0.3, 0.0, 0.0, 0.0
              dd 0.0, 0.3, 0.0, 0.0
              dd 0.0, 0.0, 0.3, 0.0
              dd 0.5, -0.1, 0.5, 1.0
identity:     dd 1.0, 0.0, 0.0, 0.0
              dd 0.0, 1.0, 0.0, 0.0
              dd 0.0, 0.0, 1.0, 0.0
              dd 0.0, 0.0, 0.0, 1.0
; Diffuse, ambient, specular, emissive (RGBA), power.
material:     dd 0.5, 0.75, 1.0, 1.0
              dd 0.25, 0.25, 0.25, 1.0
              dd 0.0, 0.0, 0.0, 0.0
              dd 0.0, 0.0, 0.0, 0.0
              dd 0.0
; A directional light: type, diffuse, specular, ambient, position, direction, range, falloff,
; attenuation, theta, phi; then the library's link to the next enabled light (none).
light:        dd 3
              dd 0.9, 0.7, 0.5, 1.0
              dd 0.0, 0.0, 0.0, 0.0
              dd 0.0, 0.0, 0.0, 0.0
              dd 0.0, 0.0, 0.0
              dd 0.6, 0.0, 0.8
              dd 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0
              times LIGHT_NEXT - ($ - light) db 0
              dd 0
%endif

section GT_CODE
gt_title_entry
    push ebp
%ifdef DEBUG_WATCH
    call debug_watch
%endif
    call clock_setup
    d3d_presentation_block
    mov ebx, T_EBX
    mov esi, T_ESI
    mov edi, T_EDI
    mov ebp, T_EBP
    mov [esp_before], esp
    push returned
    push parameters
    push 0x40                              ; behaviour flags
    push 0                                 ; no focus window
    push 1                                 ; hardware device
    push 0                                 ; adapter
    call D3D_CREATE_DEVICE
    mov [result], eax
    mov edx, fail_text
    mov ecx, esp_text
    cmp esp, [esp_before]
    jne .verdict
    mov ecx, regs_text
    cmp ebx, T_EBX
    jne .verdict
    cmp esi, T_ESI
    jne .verdict
    cmp edi, T_EDI
    jne .verdict
    cmp ebp, T_EBP
    jne .verdict
    mov ecx, eax_text
    cmp dword [result], 0
    jne .verdict
    mov ecx, out_text
    cmp dword [returned], device
    jne .verdict
    mov edx, pass_text
    xor ecx, ecx
.verdict:
    mov edi, line
    mov esi, edx
    call put_text
    test ecx, ecx
    jz .print
    mov esi, ecx
    call put_text
.print:
    call print_line

    call set_display_mode                   ; the video entries, through the kernel
    call set_display_mode
    call open_movie
    call open_movie

    ; The game's vblank callback, then three guest vblank waits before the first Swap.
    mov eax, [D3D_DEVICE_POINTER]
    mov dword [eax + DEVICE_VBLANK_CALLBACK], vblank_callback
    call D3D_BLOCK_UNTIL_VBLANK
    call D3D_BLOCK_UNTIL_VBLANK
    call D3D_BLOCK_UNTIL_VBLANK

    call frame_watch
%if FRAME_COUNT > 1
    mov dword [frames_left], FRAME_COUNT
.frame:
    call draw_frame
    call wait_frame
    dec dword [frames_left]
    jnz .frame
    mov dword [frames_left], 20             ; a second for the last frames
.settle:
    call wait_frame
    dec dword [frames_left]
    jnz .settle
%elifdef PROGRAM_EACH_FRAME
    call make_program                       ; the loop draws everything, the program's triangles too
%else
    call draw_frame
%endif

    ; The frame loop: paced Swaps, which advance no count.
%ifdef PICTURE
    call picture_setup
%endif
    mov ebx, LOOP_SWAPS
.swap:
%ifdef PICTURE
    call draw_picture
%endif
%ifdef PROGRAM_EACH_FRAME
    call draw_program_vertices
%endif
    push 0
    call D3D_SWAP
    dec ebx
    jnz .swap
    mov edi, line
    mov esi, count_text
    call put_text
    mov eax, [callbacks]
    call put_number
    call print_line

    call shadow_report
    push 1                                  ; back to the dashboard
    call [imp_HalReturnToFirmware]
    pop ebp
    pop edi
    pop esi
    pop ebx
    xor eax, eax
    ret

; One frame through the library's functions at the game's addresses.
draw_frame:
    mov dword [D3D_RENDER_STATES + 4 * 59], 1       ; alpha blending on
    mov dword [D3D_RENDER_STATES + 4 * 63], 6       ; destination blend: inverse source alpha
    mov dword [D3D_RENDER_STATES + 4 * 74], 0x8006  ; blend operation add
    mov dword [D3D_RENDER_STATES + 4 * 143], 1      ; depth test on
    mov dword [D3D_RENDER_STATES + 4 * 64], 1       ; depth write on
    mov dword [D3D_RENDER_STATES + 4 * 147], 0x901  ; cull counter-clockwise
    mov dword [D3D_RENDER_STATES + 4 * 72], 0xFF    ; stencil mask, with stencil off
    mov dword [D3D_RENDER_STATES + 4 * 73], 0xFF    ; stencil write mask
    mov dword [D3D_STAGE_STATES + 48], 4            ; stage 0: colour modulate
    mov dword [D3D_STAGE_STATES + 56], 2            ;   texture
    mov dword [D3D_STAGE_STATES + 60], 0            ;   diffuse
    mov dword [D3D_STAGE_STATES + 64], 2            ;   alpha select argument 1
    mov dword [D3D_STAGE_STATES + 72], 0            ;   diffuse
    mov dword [D3D_SIMPLE_METHODS + 4 * 5], SRCBLEND_METHOD
    mov ecx, SRCBLEND_METHOD                        ; source blend: source alpha, through the setter
    mov edx, 5
    call D3D_SET_SIMPLE_STATE
    push 0x44                                       ; pre-transformed position and diffuse
    call D3D_SET_VERTEX_SHADER
    mov dword [vertex_buffer + 4], STREAM_DATA
    mov esi, stream_tail                            ; the stream's vertices 5 to 9
    mov edi, 0x80000000 | STREAM_DATA + 5 * 20
.copy:
    mov eax, [esi]
    mov [edi], eax
    add esi, 4
    add edi, 4
    cmp esi, stream_tail_end
    jb .copy
    push 20
    push vertex_buffer
    push 0
    call D3D_SET_STREAM_SOURCE
    push 0                                          ; stencil
    push 0x3F800000                                 ; z 1.0
    push 0xFF336699                                 ; colour
    push 3                                          ; target and depth
    push 0                                          ; no rectangles
    push 0
    call D3D_CLEAR
    push 20
    push triangle
    push 3
    push 5                                          ; triangle list
    call D3D_DRAW_USER
    mov word [indices], 5
    mov word [indices + 2], 9
    mov word [indices + 4], 7
    push indices
    push 3
    push 5
    call D3D_DRAW_INDEXED
    call make_program
    call draw_program_vertices
    push 0
    call D3D_SWAP
    ret

; A vertex program for a triangle list: created and its constants set.
make_program:
    write_vs_function vs_function
    push 0                                          ; usage
    push vs_handle
    push vs_function
    push vs_declaration
    call D3D_CREATE_VERTEX_SHADER
    xor ecx, ecx                                    ; c0..c3
    mov edx, vs_rows
    call D3D_SET_VS_CONSTANT4
    mov ecx, 4                                      ; c4
    mov edx, vs_c4
    call D3D_SET_VS_CONSTANT1
    ret

; The program's triangle list, the program made: selected with its stream.
draw_program_vertices:
    push dword [vs_handle]
    call D3D_SET_VERTEX_SHADER
    mov dword [vs_buffer + 4], VS_STREAM_DATA
    mov esi, vs_vertices
    mov edi, 0x80000000 | VS_STREAM_DATA
.copy:
    mov eax, [esi]
    mov [edi], eax
    add esi, 4
    add edi, 4
    cmp esi, vs_vertices_end
    jb .copy
    push 16
    push vs_buffer
    push 0
    call D3D_SET_STREAM_SOURCE
    mov dword [D3D_RENDER_STATES + 4 * 143], 0      ; depth test off: this draw's log line is its own
    push 3                                          ; vertices
    push 0                                          ; from vertex 0
    push 5                                          ; triangle list
    call D3D_DRAW_VERTICES
    ret

%ifdef PICTURE
; What the picture's frames share, set once: the texels in the contiguous window, the transforms,
; the material and the light. The routines at SetLight's and LightEnable's addresses only return,
; so the title links the light into the device as the library's LightEnable would.
picture_setup:
    mov dword [texture + 4], TEXTURE_DATA
    mov esi, texels
    mov edi, 0x80000000 | TEXTURE_DATA
.copy:
    mov eax, [esi]
    mov [edi], eax
    add esi, 4
    add edi, 4
    cmp esi, texels_end
    jb .copy
    push world
    push 6                                          ; world
    call D3D_SET_TRANSFORM
    push identity
    push 0                                          ; view
    call D3D_SET_TRANSFORM
    push identity
    push 1                                          ; projection
    call D3D_SET_TRANSFORM
    push material
    call D3D_SET_MATERIAL
    mov eax, [D3D_DEVICE_POINTER]
    mov dword [eax + DEVICE_FIRST_LIGHT], light
    push 1                                          ; enable
    push 0                                          ; light 0
    call D3D_LIGHT_ENABLE
    ret

%ifdef QUAD_STEP
; The quad's six vertices moved along x by the step, which turns round every 32 frames.
move_quad:
    mov eax, quad
    mov ecx, 6
.vertex:
    movss xmm0, [eax]
    addss xmm0, [quad_step]
    movss [eax], xmm0
    add eax, 24
    dec ecx
    jnz .vertex
    dec dword [quad_moves_left]
    jnz .done
    mov dword [quad_moves_left], 32
    xor dword [quad_step], 0x80000000
.done:
    ret
%endif

; One frame of the loop: the clear, the textured quad, the lit triangle.
draw_picture:
%ifdef QUAD_STEP
    call move_quad
%endif
    mov dword [D3D_RENDER_STATES + 4 * 59], 0       ; no blending
    mov dword [D3D_RENDER_STATES + 4 * 143], 0      ; no depth test
    mov dword [D3D_RENDER_STATES + 4 * 64], 0       ; no depth write
    mov dword [D3D_RENDER_STATES + 4 * 147], 0      ; no culling
    mov dword [D3D_RENDER_STATES + 4 * 67], 0x01010101 ; all four channels written
    mov dword [D3D_STAGE_STATES + 128 + 48], 1      ; stage 1 off
    mov dword [D3D_STAGE_STATES + 128 + 64], 1
    push 0                                          ; stencil
    push 0x3F800000                                 ; z 1.0
    push PICTURE_CLEAR                              ; colour
    push 0xF3                                       ; the library's all: target (0xF0), z and stencil
    push 0                                          ; no rectangles
    push 0
    call D3D_CLEAR
    ; The quad: stage 0 selects the texture's colour and alpha, point-sampled and clamped.
    mov dword [D3D_RENDER_STATES + 4 * 102], 0      ; lighting off
    mov dword [D3D_STAGE_STATES + 0], 3             ; address u: clamp
    mov dword [D3D_STAGE_STATES + 4], 3             ; address v: clamp
    mov dword [D3D_STAGE_STATES + 12], 1            ; magnification: point
    mov dword [D3D_STAGE_STATES + 16], 1            ; minification: point
    mov dword [D3D_STAGE_STATES + 20], 0            ; no mip filter
    mov dword [D3D_STAGE_STATES + 48], 2            ; colour: select argument 1
    mov dword [D3D_STAGE_STATES + 56], 2            ;   texture
    mov dword [D3D_STAGE_STATES + 64], 2            ; alpha: select argument 1
    mov dword [D3D_STAGE_STATES + 72], 2            ;   texture
    push texture
    push 0                                          ; stage 0
    call D3D_SET_TEXTURE
    push 0x104                                      ; pre-transformed position, one 2D coordinate set
    call D3D_SET_VERTEX_SHADER
    push 24
    push quad
    push 6
    push 5                                          ; triangle list
    call D3D_DRAW_USER
    ; The triangle: lit, stage 0 selects the lit diffuse colour.
    push 0
    push 0                                          ; stage 0 without texture
    call D3D_SET_TEXTURE
    mov dword [D3D_STAGE_STATES + 56], 0            ; colour: diffuse
    mov dword [D3D_STAGE_STATES + 72], 0            ; alpha: diffuse
    mov dword [D3D_RENDER_STATES + 4 * 102], 1      ; lighting on
    mov dword [D3D_RENDER_STATES + 4 * 105], 0      ; colours from the material
    mov dword [D3D_RENDER_STATES + 4 * 115], 0xFF202020 ; scene ambient
    push 0x12                                       ; position and normal
    call D3D_SET_VERTEX_SHADER
    push 24
    push lit_triangle
    push 3
    push 5                                          ; triangle list
    call D3D_DRAW_USER
    ret
%endif

; The game's vblank callback (cdecl, one argument: the vblank record): counts its calls.
vblank_callback:
    inc dword [callbacks]
    ret

%if FRAME_COUNT > 1
wait_frame:
    push frame_wait
    push 0                                  ; not alertable
    push 0                                  ; kernel mode
    call [imp_KeDelayExecutionThread]
    ret
%endif

set_display_mode:
    push 0x03C00000                         ; frame buffer (physical)
    push 2560                               ; pitch
    push 0x1E                               ; format
    push 0x88070001                         ; mode
    push 0                                  ; step
    push 0                                  ; register base
    call [imp_AvSetDisplayMode]
    ret

open_movie:
    mov word [movie_name], movie_path_end - movie_path
    mov word [movie_name + 2], movie_path_end - movie_path
    push 0x20                               ; synchronous I/O
    push 1                                  ; open
    push 1                                  ; share read
    push 0x80
    push 0
    push io_status
    push movie_attributes
    push 0x80100000                         ; read and synchronise
    push file
    call [imp_NtCreateFile]
    test eax, eax
    jnz .done
    push dword [file]
    call [imp_NtClose]
.done:
    ret

d3d_create_device_body

; The guest library's CreateVertexShader: a handle with bit 0 set to the out-handle argument,
; D3D_OK; it removes its four arguments.
gt_body_d3d_hook_CreateVertexShader:
    mov eax, [esp + 12]
    mov dword [eax], VS_HANDLE
    xor eax, eax
    ret 16

%macro gt_prepare_d3d_hook_CreateVertexShader 0
    gt_push_args 4
%endmacro
%macro gt_after_d3d_hook_CreateVertexShader 0
%endmacro


%include "plain_routines.inc"
